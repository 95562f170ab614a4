// One back-end text and what the window shows for it in each language.
//
//   pattern  the text exactly as the back end exports it (the build writes
//            the list, user_texts.json, from the back end's own constants),
//            "{name}" where a value goes in
//   advice   the text tells the user what to do: it stays until the user acts
//   own      the interface's own text (the bridge, its time limits), not in
//            the back end's list
//   en       the English text, where it is not the pattern itself
//   ru … zh  the text in that language, with the pattern's "{name}"s
//   verbatim the names whose values are never texts of ours (libcurl's or the
//            JSON reader's wording): put in as they came, not looked up
//
// A value is shown in the language too when it is itself a known text (the
// cause after "…failed: {cause}"), so a compound text is translated part by
// part; a text none matches whole is taken apart at "; " and each part shown
// on its own.
export interface BackendTextRecord {
  pattern: string
  advice?: boolean
  own?: boolean
  verbatim?: readonly string[]
  en?: string
  ru: string
  uk: string
  tr: string
  fa: string
  zh: string
}

export const BACKEND_TEXT_LANGUAGES = ['ru', 'en', 'uk', 'tr', 'fa', 'zh'] as const

// The record's text in `language`; undefined for a language it has none for.
export function recordText(record: BackendTextRecord, language: string): string | undefined {
  if (language === 'en') return record.en ?? record.pattern
  if (language === 'ru' || language === 'uk' || language === 'tr' || language === 'fa' || language === 'zh') {
    return record[language]
  }
  return undefined
}

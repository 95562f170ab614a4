// The back end records (see record.ts) of the JSON reader's texts: where a
// text stops being JSON. The reader's own detail is a value, shown as it came.
import type { BackendTextRecord } from './record'

export const jsonTexts: readonly BackendTextRecord[] = [
  {
    pattern: '{detail} at line {line} column {column}',
    verbatim: ['detail'],
    en: 'Invalid JSON at line {line}, column {column}: {detail}',
    ru: 'Ошибка JSON в строке {line}, столбце {column}: {detail}',
    uk: 'Помилка JSON у рядку {line}, стовпці {column}: {detail}',
    tr: 'JSON hatası, satır {line}, sütun {column}: {detail}',
    fa: 'خطای JSON در سطر {line}، ستون {column}: {detail}',
    zh: 'JSON 错误（第 {line} 行第 {column} 列）：{detail}',
  },
]

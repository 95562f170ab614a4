// The back end records (see record.ts) of the interface's own texts (the bridge, its time limits): not in the back end's list.
import type { BackendTextRecord } from './record'

export const interfaceTexts: readonly BackendTextRecord[] = [
  {
    pattern: 'back end bridge unavailable',
    own: true,
    en: 'No connection to the program',
    ru: 'Нет связи с программой',
    uk: 'Немає зв’язку з програмою',
    tr: 'Programla bağlantı yok',
    fa: 'ارتباط با برنامه برقرار نیست',
    zh: '无法连接到程序',
  },
  {
    pattern: '{label} timeout after {seconds}s',
    own: true,
    en: '{label}: no answer within {seconds} s',
    ru: '{label}: нет ответа за {seconds} с',
    uk: '{label}: немає відповіді за {seconds} с',
    tr: '{label}: {seconds} sn içinde yanıt yok',
    fa: '{label}: در {seconds} ثانیه پاسخی نیامد',
    zh: '{label}：{seconds} 秒内无响应',
  },
]

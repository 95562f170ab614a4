// The back end records (see record.ts) of the server importers' texts.
import type { BackendTextRecord } from './record'

export const serversTexts: readonly BackendTextRecord[] = [
  {
    pattern: 'not a supported share link, or a malformed one',
    en: 'Not a supported share link, or a malformed one',
    ru: 'Это не поддерживаемая ссылка или она повреждена',
    uk: 'Це не підтримуване посилання або воно пошкоджене',
    tr: 'Desteklenen bir paylaşım bağlantısı değil ya da bozuk',
    fa: 'این پیوند پشتیبانی نمی\u200cشود یا خراب است',
    zh: '不是受支持的分享链接，或链接格式有误',
  },
]

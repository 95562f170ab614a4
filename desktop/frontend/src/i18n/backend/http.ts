// The back end records (see record.ts) of the HTTP client's texts: a transfer
// libcurl ended with an error. libcurl's own text is a value, shown as it came.
import type { BackendTextRecord } from './record'

export const httpTexts: readonly BackendTextRecord[] = [
  {
    pattern: 'network error: {detail}',
    verbatim: ['detail'],
    en: 'Network error: {detail}',
    ru: 'Сетевая ошибка: {detail}',
    uk: 'Мережева помилка: {detail}',
    tr: 'Ağ hatası: {detail}',
    fa: 'خطای شبکه: {detail}',
    zh: '网络错误：{detail}',
  },
]

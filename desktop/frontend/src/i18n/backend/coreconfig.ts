// The back end records (see record.ts) of the core configuration builders' texts: what a server's stored form lacks.
import type { BackendTextRecord } from './record'

export const coreconfigTexts: readonly BackendTextRecord[] = [
  {
    pattern: 'server outbound is invalid',
    en: 'The server\'s outbound is invalid',
    ru: 'Исходящее подключение сервера задано неверно',
    uk: 'Вихідне з’єднання сервера задано неправильно',
    tr: 'Sunucunun giden bağlantısı geçersiz',
    fa: 'خروجی سرور نامعتبر است',
    zh: '服务器出站配置无效',
  },
]

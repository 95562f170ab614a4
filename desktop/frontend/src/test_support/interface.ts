// An interface started against the fake back end, as App would start it.

import { vi } from 'vitest'
import { createInterface } from '../core/interface'
import type { AppSnapshot } from '../core/types'
import type { InterfacePlatform } from '../core/platform'
import { fakePlatform, FakeBackend } from './fake_backend'
import { tableLookup } from './texts'

export const TEST_TEXTS = tableLookup({
  ru: {
    strings: {
      dozhdites_zaversheniya_tekuschey_operacii_pe: 'Дождитесь завершения текущей операции перед изменением настроек.',
      operaciya_uzhe_vypolnyaetsya_dozhdites_zaver: 'Операция уже выполняется. Дождитесь завершения.',
      server_dobavlen: 'Сервер добавлен',
      servery_dobavleny: 'Добавлено серверов: {count}',
      ne_ssylka_i_ne_adres: 'Это не ссылка на сервер и не адрес подписки',
      podpiska_zagruzhena: 'Подписка загружена',
      subscription_no_nodes: 'Провайдер пока не вернул ни одного сервера. Попробуйте обновить подписку.',
      server_switch_kept: 'Переключиться не удалось. Вы подключены к серверу «{server}».',
      server_switch_failed: 'Переключиться на выбранный сервер не удалось.',
      server_switch_reason: 'Выбранный сервер не прошёл проверку: {reason}',
      yazyk_obnovlen: 'Язык обновлён',
      expr_loading: 'Загрузка…',
      expr_operation_timeout: '{label}: нет ответа за {seconds} с',
      expr_lan_listener_open: 'Отдельный LAN mixed SOCKS/HTTP прокси будет открыт на 0.0.0.0:{port} без аутентификации.',
      ping_serverov_zavershen: 'Пинг серверов завершён',
      expr_connect: 'Подключиться',
      udalit_podpisku: 'Удалить подписку',
    },
  },
  en: { strings: { yazyk_obnovlen: 'Language updated', server_dobavlen: 'Server added' } },
  fa: { strings: { yazyk_obnovlen: 'زبان به\u200cروز شد' } },
})

export async function startedInterface(
  backend: FakeBackend,
  first: AppSnapshot | null,
  platformOverrides: Partial<InterfacePlatform> = {},
) {
  if (first) backend.on('get_snapshot', () => structuredClone(first))
  const { platform, record } = fakePlatform(platformOverrides)
  const ui = createInterface({ bridge: backend, platform, texts: TEST_TEXTS })
  await ui.start()
  return { ui, record }
}

export async function settle(ms = 0): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms)
}

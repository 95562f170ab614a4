import { describe, expect, it } from 'vitest'
import { UI_LANGUAGES, fillText, localeOf, resolveUiLanguage, textDirection } from '../rules/language'
import { hintText, pageLabel, tabLabel, translate, uiLanguages, uiTexts } from './index'
import { backendTextLookup, isAdviceText, localizeBackendText } from './backend'
import { serversTexts } from './backend/servers'

const tableNames = ['strings', 'pages', 'tabs', 'hints'] as const
const placeholders = (text: string) => (text.match(/\{[a-z]+\}/g) ?? []).sort()

describe('language tables', () => {
  const { ru } = uiTexts

  it.each(uiLanguages)('%s has exactly the Russian keys in every table', (code) => {
    const lang = uiTexts[code]
    expect(Object.keys(lang).sort()).toEqual([...tableNames].sort())
    for (const name of tableNames) {
      expect(Object.keys(lang[name]).sort(), `${code}.${name}`).toEqual(Object.keys(ru[name]).sort())
    }
  })

  it.each(uiLanguages)('%s keeps every placeholder and leaves no text empty', (code) => {
    const lang = uiTexts[code]
    for (const name of tableNames) {
      const reference = ru[name] as Record<string, string>
      for (const [key, text] of Object.entries(lang[name] as Record<string, string>)) {
        expect(text.trim(), `${code}.${name}.${key}`).not.toBe('')
        expect(placeholders(text), `${code}.${name}.${key}`).toEqual(placeholders(reference[key] ?? ''))
      }
    }
  })

  it('writes the language buttons in their own script in every language', () => {
    for (const code of uiLanguages) {
      expect(uiTexts[code].strings.russkiy).toBe('Русский')
      expect(uiTexts[code].strings.ukra_nska).toBe('Українська')
    }
  })

  it('names WinINet only in the caption that Windows shows', () => {
    // The other platforms have no WinINet: a text shown everywhere must not name it.
    for (const code of uiLanguages) {
      const named = Object.entries(uiTexts[code].strings).filter(([key, text]) => key !== 'expr_wininet' && /wininet/i.test(text))
      expect(named, code).toEqual([])
    }
  })

  it('writes the Persian hints in Persian words, Latin only for names and acronyms', () => {
    // Names of programs and protocols that Persian writes in Latin letters.
    const names = /\b(?:Tovra|sing-box|Hysteria|AmneziaWG|XHTTP|FakeDNS|TLS|TUN|DNS|VPN)\b/g
    const hints = Object.entries(uiTexts.fa.strings).filter(([key]) => /^(hint_|expr_lan_)/.test(key))
    expect(hints.length).toBeGreaterThan(0)
    const latin = hints.filter(([, text]) => /[A-Za-z]/.test(text.replace(names, '')))
    expect(latin).toEqual([])
  })

  it('gives the loading, connecting and download-speed states keys of their own', () => {
    for (const code of uiLanguages) {
      const s = uiTexts[code].strings
      const texts = [s.expr_loading, s.expr_connecting, s.expr_download_speed]
      expect(new Set(texts).size, code).toBe(3)
    }
  })
})

describe('lookups', () => {
  it('falls back to Russian for an unknown language and to the key itself last', () => {
    expect(translate('de', 'podpiska')).toBe('Подписка')
    expect(translate('en', 'podpiska')).toBe('Subscription')
    expect(translate('en', 'no_such_key')).toBe('no_such_key')
    // Inherited object members are not texts.
    expect(translate('en', 'constructor')).toBe('constructor')
    expect(translate('__proto__', 'podpiska')).toBe('Подписка')
  })

  it('shows a page or tab id that has no label as the id', () => {
    expect(pageLabel('zh', 'catalog')).toBe('VPN 目录')
    expect(pageLabel('zh', 'nowhere')).toBe('nowhere')
    expect(tabLabel('uk', 'about')).toBe('Про програму')
    expect(tabLabel('xx', 'about')).toBe('about')
    expect(hintText('xx', 'vpnOn')).toBe('VPN включён')
  })

  it('reads the Ukrainian switch message with the server name in place', () => {
    const text = fillText(translate('uk', 'server_switch_kept'), { server: 'Амстердам #1' })
    expect(text).toBe('Перемкнутися не вдалося. Ви підключені до сервера «Амстердам #1».')
  })

  it('has a table for exactly the languages the interface can choose, each with its locale', () => {
    expect([...uiLanguages].sort()).toEqual([...UI_LANGUAGES].sort())
    for (const code of uiLanguages) {
      expect(resolveUiLanguage(code, '', 'en')).toBe(code)
      expect(localeOf(code).startsWith(`${code}-`)).toBe(true)
    }
    expect(uiLanguages.filter((code) => textDirection(code) === 'rtl')).toEqual(['fa'])
  })

  it('has every text key that the interface looks up', () => {
    // The interface's own sources, tests left out: a misspelt key would show
    // the key itself on screen.
    const sources = import.meta.glob(['../**/*.ts', '../**/*.vue', '!../**/*.test.ts', '!../test_support/**'], {
      query: '?raw',
      import: 'default',
      eager: true,
    }) as Record<string, string>
    const used = new Set<string>()
    for (const text of Object.values(sources)) {
      for (const m of text.matchAll(/\bt\('([a-z0-9_]+)'\)|translate\([^,()]+, *'([a-z0-9_]+)'\)/g)) used.add((m[1] ?? m[2])!)
    }
    expect(used.size).toBeGreaterThan(20)
    expect([...used].filter((key) => !(key in uiTexts.ru.strings))).toEqual([])
  })
})

describe('the back end\'s texts', () => {
  const shown = (language: string, text: string) =>
    localizeBackendText(text, backendTextLookup(language, (key) => translate(language, key)))

  it.each([
    ['en', 'Поддерживаемые серверы не найдены.', 'No supported servers were found.'],
    ['fa', 'No server passed the HTTPS connection check', 'هیچ سروری از بررسی اتصال HTTPS گذر نکرد'],
    ['ru', 'No server passed the HTTPS connection check', 'Ни один сервер не прошёл проверку HTTPS-подключения'],
    // The variable part stays as it came.
    ['en', 'sing-box not found: /opt/tovra/core/sing-box', 'sing-box not found: /opt/tovra/core/sing-box'],
    ['ru', 'sing-box not found: /opt/tovra/core/sing-box', 'sing-box не найден: /opt/tovra/core/sing-box'],
    [
      'en',
      'Linux не разрешила запуск VPN в режиме TUN: программе нужна возможность CAP_NET_ADMIN (sudo setcap cap_net_admin+ep /usr/bin/tovra_desktop).',
      'Linux did not allow the VPN to start in TUN mode: the program needs the CAP_NET_ADMIN capability (sudo setcap cap_net_admin+ep /usr/bin/tovra_desktop).',
    ],
    // The refused backup export, the file's name as it came.
    [
      'ru',
      'backup not exported: servers.json could not be read at start-up and the backup would hold defaults in its place; the earlier backup is kept',
      'Резервная копия не создана: файл servers.json не удалось прочитать при запуске, и копия содержала бы вместо него значения по умолчанию. Прежняя резервная копия не тронута.',
    ],
    [
      'zh',
      'backup not exported: settings.json could not be read at start-up and the backup would hold defaults in its place; the earlier backup is kept',
      '未导出备份：启动时无法读取 settings.json，备份中将以默认值代替它。之前的备份保持不变。',
    ],
    // The Proxy-mode connect failure, translated part by part down to the
    // transport's reason and the OS code; in Persian each value that is not
    // our text (the check address) keeps its own direction in an isolate.
    [
      'ru',
      'local proxy opened, but a full HTTPS request through it failed; desktop proxy setting was not changed: https://check.example/: proxy request failed: TCP connection refused (OS 111)',
      'Локальный прокси открылся, но полный HTTPS-запрос через него не прошёл; системный прокси не изменён: https://check.example/: запрос через прокси не удался: Соединение отклонено (код системы 111)',
    ],
    [
      'fa',
      'desktop proxy setting was not changed: https://check.example/: proxy request failed: TLS handshake failed',
      'تنظیم پراکسی دسکتاپ تغییر نکرد: \u2068https://check.example/\u2069: درخواست از راه پراکسی ناموفق بود: اتصال امن برقرار نشد (TLS)',
    ],
    ['fa', 'the unreadable settings.json could not be kept before it was replaced: Permission denied', 'پروندهٔ ناخوانای \u2068settings.json\u2069 پیش از جایگزینی نگه داشته نشد: \u2068Permission denied\u2069'],
    // The Proxy-mode connect failure as the window gets it: every check
    // address tried, and how the rollback went.
    [
      'ru',
      'local proxy opened, but a full HTTPS request through it failed; desktop proxy setting was not changed: https://a.example/: proxy request failed: TLS handshake failed; https://b.example/: proxy request failed: TCP connection refused (OS 111); rollback succeeded',
      'Локальный прокси открылся, но полный HTTPS-запрос через него не прошёл; системный прокси не изменён: https://a.example/: запрос через прокси не удался: Не удалось установить защищённое соединение (TLS); https://b.example/: запрос через прокси не удался: Соединение отклонено (код системы 111); изменения отменены',
    ],
    // A core's stop: its status holds a ": " of its own, and the diagnosis
    // after it is a text of ours or the core's own lines.
    [
      'ru',
      'sing-box stopped: exit code: 1: TUN needs administrator privileges to create the Linux tunnel interface. Give the installed program the network administration capability (sudo setcap cap_net_admin+ep "$(command -v tovra_desktop)") and start it again, or switch to Proxy mode.',
      'sing-box остановился: код выхода: 1: Для TUN-интерфейса Linux нужны права администратора. Дайте установленной программе право администрирования сети (sudo setcap cap_net_admin+ep "$(command -v tovra_desktop)") и запустите её снова или переключитесь в режим Proxy.',
    ],
    [
      'ru',
      'sing-box stopped: exit code: 1: FATAL[0000] start service: open /dev/net/tun: operation not permitted',
      'sing-box остановился: код выхода: 1: FATAL[0000] start service: open /dev/net/tun: operation not permitted',
    ],
    [
      'fa',
      'sing-box stopped: exit code: 1: sing-box cannot open its cache database. Tovra now stores cache.db inside the app config directory; restart the app and try again.',
      'sing-box متوقف شد: کد خروج: \u20681\u2069: sing-box نمی\u200cتواند پایگاه دادهٔ حافظهٔ نهان خود را باز کند. Tovra اکنون cache.db را در پوشهٔ پیکربندی برنامه نگه می\u200cدارد؛ برنامه را دوباره اجرا کنید و باز امتحان کنید.',
    ],
    ['zh', 'sing-box stopped: exit code: 0xc0000005', 'sing-box 已停止：退出代码：0xc0000005'],
    ['ru', 'sing-box stopped: signal: 9', 'sing-box остановился: сигнал: 9'],
    // A rule list that could not be downloaded: the download's failure is
    // headed by the list's name, which stays as it came.
    [
      'ru',
      'Xray needs the rule list geosite.dat in /home/u/.local/share/tovra/core, and it could not be downloaded: geosite.dat DNS lookup failed',
      'Xray нужен список правил geosite.dat в /home/u/.local/share/tovra/core, и скачать его не удалось: Не удалось найти адрес для загрузки geosite.dat (DNS)',
    ],
    [
      'fa',
      'Xray needs the rule list geosite.dat in /home/u/.local/share/tovra/core, and it could not be downloaded: geosite.dat download timed out',
      'Xray به فهرست قواعد \u2068geosite.dat\u2069 در \u2068/home/u/.local/share/tovra/core\u2069 نیاز دارد و دریافت آن ناموفق بود: زمان دانلود \u2068geosite.dat\u2069 به پایان رسید',
    ],
    // A setting's check names the setting in the language; the refused value
    // stays as it came, even one that is a word of ours.
    ['ru', 'unsupported connection mode: local', 'Режим подключения: значение не поддерживается: local'],
    ['tr', 'fragment length must be between 1 and 1500', 'Parça uzunluğu: değer 1 ile 1500 arasında olmalı'],
    ['fa', 'primary DNS endpoint must use https://, tls:// or quic://', 'نقطهٔ پایانی DNS اصلی باید از https://، tls:// یا quic:// استفاده کند'],
    ['zh', 'health-check URL must use HTTP or HTTPS with a valid host and no embedded credentials', '健康检查地址必须使用 HTTP 或 HTTPS、主机有效且不含内嵌凭据'],
    // What the AmneziaWG engine lacks is a text of ours, one value even where
    // it holds a "; " of its own.
    [
      'ru',
      'AmneziaWG native engine does not implement Proxy mode; use TUN mode; switch that setting back to the global TUN baseline before connecting',
      'Собственный движок AmneziaWG не поддерживает режим Proxy (используйте режим TUN); верните эту настройку к общим настройкам TUN перед подключением',
    ],
    [
      'zh',
      'AmneziaWG native engine does not implement QUIC blocking; switch that setting back to the global TUN baseline before connecting',
      'AmneziaWG 原生引擎不支持 QUIC 拦截；请在连接前将该设置恢复为全局 TUN 设置',
    ],
    // The JSON reader's detail inside its translated frame: a routing import's
    // reply, and the cause of a start-up message.
    ['ru', 'EOF while parsing a string at line 1 column 13', 'Ошибка JSON в строке 1, столбце 13: EOF while parsing a string'],
    ['fa', 'EOF while parsing a string at line 1 column 13', 'خطای JSON در سطر \u20681\u2069، ستون \u206813\u2069: \u2068EOF while parsing a string\u2069'],
    // libcurl's text inside its frame: an IP check's failed address.
    [
      'fa',
      'https://a.example/ip: network error: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn\'t connect to server',
      '\u2068https://a.example/ip\u2069: خطای شبکه: \u2068Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn\'t connect to server\u2069',
    ],
    ['ru', 'network error: Could not resolve host: a.example', 'Сетевая ошибка: Could not resolve host: a.example'],
    [
      'zh',
      'settings file is invalid; automatic overwrite was blocked: key must be a string at line 1 column 19',
      '设置文件无效；已阻止自动覆盖：JSON 错误（第 1 行第 19 列）：key must be a string',
    ],
    [
      'ru',
      'settings file: the protected hwid could not be unprotected and is kept as stored: protected data could not be decrypted: it was changed, or protected by another user or on another machine',
      'Файл настроек: защищённое значение hwid не удалось расшифровать, оно сохранено как есть (данные другого пользователя или компьютера?): Не удалось расшифровать защищённые данные: они были изменены или защищены другим пользователем либо на другом компьютере',
    ],
    // A tunnel's text the reader refuses, in the import's reply: the frames
    // and the refusal of the line in the language, the text's own keys and
    // values as it wrote them; in Persian the text's syntax stays left to
    // right inside its isolate.
    [
      'ru',
      'not imported (1): Amsterdam: AmneziaWG configuration refused: line 5: [Interface] Jmin: Jmin = 65000 is above Jmax = 10; each junk packet\'s size lies from Jmin to Jmax',
      'Не импортировано (1): Amsterdam: конфигурация AmneziaWG отклонена: строка 5: [Interface] Jmin: Jmin = 65000 больше Jmax = 10; размер каждого мусорного пакета лежит между Jmin и Jmax',
    ],
    [
      'fa',
      'not imported (1): Amsterdam: AmneziaWG configuration refused: line 5: [Interface] Jmin: Jmin = 65000 is above Jmax = 10; each junk packet\'s size lies from Jmin to Jmax',
      'وارد نشد (\u20681\u2069): \u2068Amsterdam\u2069: پیکربندی AmneziaWG پذیرفته نشد: خط \u20685\u2069: \u2068[Interface] \u2068Jmin\u2069\u2069: \u2068Jmin = \u206865000\u2069\u2069 از \u2068Jmax = \u206810\u2069\u2069 بزرگ\u200cتر است؛ اندازهٔ هر بستهٔ بیهوده بین Jmin و Jmax است',
    ],
    ['ru', 'line 8: [Peer] Endpoint: not host:port: "2001:db8::1:51820"', 'строка 8: [Peer] Endpoint: не вида хост:порт: «2001:db8::1:51820»'],
    // A header the text leaves out, named with its value as the engine takes it.
    [
      'uk',
      'line 4: [Interface] H1: H1 = 1-5 overlaps H2 = 2 (its value when not given); the engine tells the packet types apart by these headers',
      'рядок 4: [Interface] H1: H1 = 1-5 перетинається з H2 = 2 (його значення, коли його не задано); за цими заголовками рушій розрізняє типи пакетів',
    ],
    [
      'tr',
      '[Interface] S4: S4 = 0 is below 12, the least padding the engine takes with a HeaderProtectionKey',
      '[Interface] S4: S4 = 0, motorun HeaderProtectionKey ile kabul ettiği en küçük dolgu olan 12 değerinin altında',
    ],
    // A connect's refusal of an endpoint in the LAN.
    [
      'zh',
      'Endpoint vpn.example:51820 (192.168.1.20) lies inside 192.168.1.0/24, the local network this machine reaches directly on eth0; a tunnel\'s endpoint is a server elsewhere, never this machine or its local network',
      'Endpoint vpn.example:51820 (192.168.1.20) 位于 192.168.1.0/24 内，即本机通过 eth0 直接到达的本地网络；隧道的端点是别处的服务器，绝不是本机或其本地网络',
    ],
    // A detail that is a known text is shown in the language too.
    ['en', 'Не удалось отправить отчет: subscription DNS lookup failed', 'The report could not be sent: The subscription server’s address could not be looked up (DNS)'],
    ['ru', 'Не удалось отправить отчет: panel DNS lookup failed', 'Не удалось отправить отчет: Не удалось найти адрес сервиса Tovra (DNS)'],
    // The interface's own time limits, the label named in the language.
    ['ru', 'read logs timeout after 5s', 'Журналы: нет ответа за 5 с'],
    ['en', 'Настройки timeout after 20s', 'Настройки: no answer within 20 s'],
    // Each line on its own.
    ['en', 'Введите адрес подписки.\nprovider news', 'Enter the subscription address.\nprovider news'],
    // Unknown texts as they came; a value that looks like a pattern stays literal.
    ['en', 'something else broke', 'something else broke'],
    ['en', '{core} core is not installed', 'The {core} core is not installed'],
    ['en', '$& core is not installed', 'The $& core is not installed'],
    // Compound texts, part by part: an error with how its rollback went,
    // a cause inside a failure, one failure per address tried.
    ['ru', 'No server passed the HTTPS connection check; rollback succeeded', 'Ни один сервер не прошёл проверку HTTPS-подключения; изменения отменены'],
    ['fa', 'No server passed the HTTPS connection check; rollback succeeded', 'هیچ سروری از بررسی اتصال HTTPS گذر نکرد؛ تغییرها برگردانده شد'],
    [
      'ru',
      'launch-at-login persistence failed: login autostart entry /home/u/.config/autostart/t.desktop: Permission denied; rollback succeeded',
      'Не удалось сохранить запуск при входе: Запись автозапуска при входе /home/u/.config/autostart/t.desktop: Permission denied; изменение отменено',
    ],
    [
      'uk',
      'https://a.example/ip: request timed out; https://b.example/ip returned 503 Service Unavailable',
      'https://a.example/ip: Час очікування запиту минув; https://b.example/ip відповів 503 Service Unavailable',
    ],
    // A value the text names twice, in both places.
    [
      'en',
      'Linux не разрешила запуск VPN в режиме TUN: программа запущена из папки сборки. Установите её (sudo cmake --install /h/b --prefix /usr/local), дайте установленной программе возможность CAP_NET_ADMIN (sudo setcap cap_net_admin+ep /usr/local/bin/tovra_desktop) и запускайте /usr/local/bin/tovra_desktop (README, «TUN mode on Linux»).',
      'Linux did not allow the VPN to start in TUN mode: the program runs from its build folder. Install it (sudo cmake --install /h/b --prefix /usr/local), give the installed program the CAP_NET_ADMIN capability (sudo setcap cap_net_admin+ep /usr/local/bin/tovra_desktop) and start /usr/local/bin/tovra_desktop (README, “TUN mode on Linux”).',
    ],
    ['tr', 'cannot open /x/config.json: not an absolute path or address', '/x/config.json açılamadı: tam bir yol veya adres değil'],
    ['ru', 'cannot open the path: Access is denied.', 'Не удалось открыть путь: Access is denied.'],
    // The system's table read inside the runtime's frame; the system's own
    // text after it as it came, in its own direction.
    [
      'ru',
      'LAN sharing was not started: the addresses of this computer could not be read to keep them out of reach of the local network (GetIfTable2: Access is denied.)',
      'Общий доступ для локальной сети не запущен: не удалось прочитать собственные адреса этого компьютера, чтобы закрыть их от локальной сети (Не удалось прочитать список сетевых интерфейсов (GetIfTable2): Access is denied.)',
    ],
    // One interface's addresses unreadable: its name as the system gives it,
    // the reason translated.
    [
      'ru',
      'LAN sharing was not started: the addresses of this computer could not be read to keep them out of reach of the local network (eth0: netlink: an unexpected route answer)',
      'Общий доступ для локальной сети не запущен: не удалось прочитать собственные адреса этого компьютера, чтобы закрыть их от локальной сети (eth0: Netlink: неожиданный ответ о маршруте)',
    ],
    // A core that could not be started, and a rule list that could not be
    // written: the system's text inside the frame of its step.
    [
      'ru',
      'the program /opt/tovra/core/sing-box could not be started: Permission denied (os error 13)',
      'Не удалось запустить программу /opt/tovra/core/sing-box: Permission denied (os error 13)',
    ],
    [
      'fa',
      'the program /opt/tovra/core/xray could not be started: no new process could be made: Resource temporarily unavailable (os error 11)',
      'برنامهٔ \u2068/opt/tovra/core/xray\u2069 اجرا نشد: فرایند تازه\u200cای ساخته نشد: \u2068Resource temporarily unavailable (os error 11)\u2069',
    ],
    [
      'uk',
      'Xray needs the rule list geosite.dat in /data/core-assets, and it could not be downloaded: the folder /data/core-assets could not be created: Permission denied (os error 13)',
      'Xray потрібен список правил geosite.dat у /data/core-assets, і завантажити його не вдалося: Не вдалося створити теку /data/core-assets: Permission denied (os error 13)',
    ],
    [
      'zh',
      'the file /data/core-assets/geoip.dat could not be written: No space left on device (os error 28)',
      '无法写入文件 /data/core-assets/geoip.dat：No space left on device (os error 28)',
    ],
    ['fa', 'failed to atomically replace persistent file: Permission denied', 'پروندهٔ قدیمی با پروندهٔ تازه جایگزین نشد: \u2068Permission denied\u2069'],
    [
      'zh',
      'settings file: the protected hwid could not be unprotected and is kept as stored: key mismatch',
      '设置文件：受保护的 hwid 无法解密，已按原样保留（是否来自其他用户或计算机的数据？）：key mismatch',
    ],
    // A peer's host that did not resolve, inside the endpoint's own text:
    // the host and the resolver's text as they came.
    [
      'ru',
      'Endpoint vpn.example.net:51820 cannot be resolved: cannot resolve vpn.example.net: Name or service not known',
      'не удалось определить адрес Endpoint vpn.example.net:51820: Не удалось определить адрес vpn.example.net: Name or service not known',
    ],
    ['fa', 'cannot resolve vpn.example.net', 'نشانی \u2068vpn.example.net\u2069 پیدا نشد'],
    // A save whose protection failed: the server's id kept, the protection's
    // reason translated; the folder of an export whose link check failed.
    [
      'fa',
      'failed to protect the server srv-1: data could not be protected: the cipher failed',
      'سرور \u2068srv-1\u2069 محافظت نشد: از داده محافظت نشد: رمزنگاری ناموفق بود',
    ],
    ['ru', 'failed to protect lan_password: data could not be protected: the cipher failed', 'Не удалось защитить lan_password: Не удалось защитить данные: ошибка шифрования'],
    // The key of the protection on Linux refused: its path and access bits
    // as they are, the advice translated with its text.
    [
      'fa',
      'failed to protect lan_password: the protection key /home/u/.config/tovra-protect/user.key is accessible by group or others (mode 0644); allow only its owner (chmod 600)',
      '\u2068lan_password\u2069 محافظت نشد: کلید محافظت \u2068/home/u/.config/tovra-protect/user.key\u2069 برای گروه یا دیگران دسترس\u200cپذیر است (مجوز \u20680644\u2069)؛ فقط به مالک آن اجازه دهید (chmod 600)',
    ],
    [
      'ru',
      'the folder /home/u/export could not be checked for a link: Permission denied (os error 13)',
      'Не удалось проверить, не является ли папка /home/u/export ссылкой: Permission denied (os error 13)',
    ],
    // A protected value that opened but is not JSON: the reader's place
    // translated, its own wording as it came.
    [
      'ru',
      'protected raw value is not JSON: key must be a string at line 1 column 19',
      'Защищённое исходное значение не является JSON: Ошибка JSON в строке 1, столбце 19: key must be a string',
    ],
  ])('%s shows %j as %j', (language, text, expected) => {
    expect(shown(language, text)).toBe(expected)
  })

  // An import's refusals joined by "; ", each reason holding a "; " of its
  // own: every reason is translated whole, in the order the entries came.
  it('keeps each refusal of a joined list whole when its reason holds "; "', () => {
    const ech = serversTexts.find((r) => r.pattern.startsWith('ECH config list'))!
    const hysteria = serversTexts.find((r) => r.pattern.startsWith('Hysteria 2 link key "ech"'))!
    const text = `not imported (3): line 2: ${ech.pattern}; Berlin: ${hysteria.pattern}; line 7: ${ech.pattern}`
    expect(shown('ru', text)).toBe(`Не импортировано (3): строка 2: ${ech.ru}; Berlin: ${hysteria.ru}; строка 7: ${ech.ru}`)
    expect(shown('zh', `not imported (5): Amsterdam: ${ech.pattern}; Oslo: ${ech.pattern}; ...`)).toBe(
      `未导入（5）：Amsterdam: ${ech.zh}; Oslo: ${ech.zh}; ...`,
    )
  })

  it('tells the texts that ask the user to act from the others', () => {
    expect(isAdviceText('Сначала добавьте подписку провайдера')).toBe(true)
    expect(isAdviceText('sharing the proxy with the local network requires a username and password')).toBe(true)
    expect(isAdviceText('No server passed the HTTPS connection check')).toBe(false)
    expect(isAdviceText('unknown')).toBe(false)
  })
})

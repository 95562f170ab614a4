// The back end records (see record.ts) of the program's own texts: the refused restart for TUN.
import type { BackendTextRecord } from './record'

export const appTexts: readonly BackendTextRecord[] = [
  {
    pattern: 'Windows не разрешила запуск VPN в режиме TUN.',
    en: 'Windows did not allow the VPN to start in TUN mode.',
    ru: 'Windows не разрешила запуск VPN в режиме TUN.',
    uk: 'Windows не дозволила запуск VPN у режимі TUN.',
    tr: 'Windows, VPN’in TUN modunda başlamasına izin vermedi.',
    fa: 'Windows اجازه نداد VPN در حالت TUN اجرا شود.',
    zh: 'Windows 不允许以 TUN 模式启动 VPN。',
  },
  {
    pattern: 'Linux не разрешила запуск VPN в режиме TUN: программе нужна возможность CAP_NET_ADMIN (sudo setcap cap_net_admin+ep {path}).',
    advice: true,
    en: 'Linux did not allow the VPN to start in TUN mode: the program needs the CAP_NET_ADMIN capability (sudo setcap cap_net_admin+ep {path}).',
    ru: 'Linux не разрешила запуск VPN в режиме TUN: программе нужна возможность CAP_NET_ADMIN (sudo setcap cap_net_admin+ep {path}).',
    uk: 'Linux не дозволила запуск VPN у режимі TUN: програмі потрібна можливість CAP_NET_ADMIN (sudo setcap cap_net_admin+ep {path}).',
    tr: 'Linux, VPN’in TUN modunda başlamasına izin vermedi: programın CAP_NET_ADMIN yetkisine ihtiyacı var (sudo setcap cap_net_admin+ep {path}).',
    fa: 'Linux اجازه نداد VPN در حالت TUN اجرا شود: برنامه به قابلیت CAP_NET_ADMIN نیاز دارد (sudo setcap cap_net_admin+ep {path}).',
    zh: 'Linux 不允许以 TUN 模式启动 VPN：程序需要 CAP_NET_ADMIN 权限（sudo setcap cap_net_admin+ep {path}）。',
  },
  {
    pattern: 'Linux не разрешила запуск VPN в режиме TUN: программа запущена из папки сборки. Установите её (sudo cmake --install {build} --prefix {prefix}), дайте установленной программе возможность CAP_NET_ADMIN (sudo setcap cap_net_admin+ep {path}) и запускайте {path} (README, «TUN mode on Linux»).',
    advice: true,
    en: 'Linux did not allow the VPN to start in TUN mode: the program runs from its build folder. Install it (sudo cmake --install {build} --prefix {prefix}), give the installed program the CAP_NET_ADMIN capability (sudo setcap cap_net_admin+ep {path}) and start {path} (README, “TUN mode on Linux”).',
    ru: 'Linux не разрешила запуск VPN в режиме TUN: программа запущена из папки сборки. Установите её (sudo cmake --install {build} --prefix {prefix}), дайте установленной программе возможность CAP_NET_ADMIN (sudo setcap cap_net_admin+ep {path}) и запускайте {path} (README, «TUN mode on Linux»).',
    uk: 'Linux не дозволила запуск VPN у режимі TUN: програму запущено з теки збірки. Установіть її (sudo cmake --install {build} --prefix {prefix}), надайте встановленій програмі можливість CAP_NET_ADMIN (sudo setcap cap_net_admin+ep {path}) і запускайте {path} (README, «TUN mode on Linux»).',
    tr: 'Linux, VPN’in TUN modunda başlamasına izin vermedi: program derleme klasöründen çalışıyor. Kurun (sudo cmake --install {build} --prefix {prefix}), kurulu programa CAP_NET_ADMIN yetkisini verin (sudo setcap cap_net_admin+ep {path}) ve {path} programını başlatın (README, “TUN mode on Linux”).',
    fa: 'Linux اجازه نداد VPN در حالت TUN اجرا شود: برنامه از پوشهٔ ساخت اجرا شده است. آن را نصب کنید (sudo cmake --install {build} --prefix {prefix})، به برنامهٔ نصب\u200cشده قابلیت CAP_NET_ADMIN بدهید (sudo setcap cap_net_admin+ep {path}) و {path} را اجرا کنید (README، «TUN mode on Linux»).',
    zh: 'Linux 不允许以 TUN 模式启动 VPN：程序是从构建文件夹运行的。请先安装（sudo cmake --install {build} --prefix {prefix}），为已安装的程序授予 CAP_NET_ADMIN 权限（sudo setcap cap_net_admin+ep {path}），然后启动 {path}（README，“TUN mode on Linux”）。',
  },
]

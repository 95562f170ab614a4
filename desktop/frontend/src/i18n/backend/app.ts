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
]

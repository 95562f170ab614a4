import { createApp } from 'vue'
import App from './App.vue'
import { install_bridge } from './core/bridge'
import { create_interface, INTERFACE_KEY } from './core/interface'
import { browser_platform } from './core/platform'

const ui = create_interface({ bridge: install_bridge(window), platform: browser_platform(window) })

createApp(App).provide(INTERFACE_KEY, ui).mount('#app')

import { createApp } from 'vue'
import App from './App.vue'
import { installBridge } from './core/bridge'
import { createInterface, INTERFACE_KEY } from './core/interface'
import { browserPlatform } from './core/platform'

const ui = createInterface({ bridge: installBridge(window), platform: browserPlatform(window) })

createApp(App).provide(INTERFACE_KEY, ui).mount('#app')

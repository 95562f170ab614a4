import { createApp } from 'vue'
import App from './App.vue'
import { installBridge } from './core/bridge'
import { createInterface, INTERFACE_KEY } from './core/interface'
import { browserPlatform } from './core/platform'
import { adoptEarlySnapshot } from './early_snapshot'

const bridge = adoptEarlySnapshot(window, installBridge(window))
const ui = createInterface({ bridge, platform: browserPlatform(window) })

createApp(App).provide(INTERFACE_KEY, ui).mount('#app')

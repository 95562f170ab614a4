import { createApp } from 'vue'
import App from './App.vue'
import { installBridge } from './core/bridge'
import { createInterface, INTERFACE_KEY } from './core/interface'
import { browserPlatform } from './core/platform'
import { adoptEarlySnapshot } from './early_snapshot'

// The page waits this long at most for the first snapshot before it draws
// (a slow start shows the frame meanwhile).
const FIRST_SNAPSHOT_WAIT_MS = 2000

const bridge = adoptEarlySnapshot(window, installBridge(window))
const ui = createInterface({ bridge, platform: browserPlatform(window) })

// The early snapshot decides the first frame: a new user's first sight is
// the welcome card, never Home without it.
void ui.start()
void Promise.race([ui.firstSnapshot, new Promise((resolve) => setTimeout(resolve, FIRST_SNAPSHOT_WAIT_MS))]).then(() =>
  createApp(App).provide(INTERFACE_KEY, ui).mount('#app'),
)

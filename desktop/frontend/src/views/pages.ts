// Which view draws each page of the workspace.
import type { Component } from 'vue'
import AddPage from './add/AddPage.vue'
import AppsPage from './apps/AppsPage.vue'
import CatalogPage from './catalog/CatalogPage.vue'
import HomePage from './home/HomePage.vue'
import LogsPage from './logs/LogsPage.vue'
import RoutingPage from './routing/RoutingPage.vue'
import ServersPage from './servers/ServersPage.vue'
import SettingsPage from './settings/SettingsPage.vue'
import StatsPage from './stats/StatsPage.vue'

export const pageViews: Record<string, Component> = {
  home: HomePage,
  servers: ServersPage,
  add: AddPage,
  routing: RoutingPage,
  apps: AppsPage,
  stats: StatsPage,
  catalog: CatalogPage,
  logs: LogsPage,
  settings: SettingsPage,
}

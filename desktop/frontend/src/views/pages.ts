// The workspace's pages, in sidebar order: the sidebar's icon, the view that
// draws the page and the page area's section classes (home and servers share
// one workspace). The sidebar, the page area and the frame's section all
// read this table.
import type { Component } from 'vue'
import { ChartColumn, FileText, Globe, LayoutDashboard, Link, Megaphone, MonitorCog, Route, Settings } from 'lucide-vue-next'
import type { PageId } from '../i18n'
import AddPage from './add/AddPage.vue'
import AppsPage from './apps/AppsPage.vue'
import CatalogPage from './catalog/CatalogPage.vue'
import HomePage from './home/HomePage.vue'
import LogsPage from './logs/LogsPage.vue'
import RoutingPage from './routing/RoutingPage.vue'
import ServersPage from './servers/ServersPage.vue'
import SettingsPage from './settings/SettingsPage.vue'
import StatsPage from './stats/StatsPage.vue'

export interface Page {
  id: PageId
  icon: Component
  view: Component
  section: string
}

export const pages: readonly Page[] = [
  { id: 'home', icon: LayoutDashboard, view: HomePage, section: 'orbit-workspace' },
  { id: 'servers', icon: Globe, view: ServersPage, section: 'orbit-workspace catalog-only' },
  { id: 'add', icon: Link, view: AddPage, section: 'content-card narrow add-page' },
  { id: 'routing', icon: Route, view: RoutingPage, section: 'content-card' },
  { id: 'apps', icon: MonitorCog, view: AppsPage, section: 'content-card apps-page' },
  { id: 'stats', icon: ChartColumn, view: StatsPage, section: 'content-card' },
  { id: 'catalog', icon: Megaphone, view: CatalogPage, section: 'content-card recommendations-page' },
  { id: 'logs', icon: FileText, view: LogsPage, section: 'content-card logs-page' },
  { id: 'settings', icon: Settings, view: SettingsPage, section: 'settings-shell-card' },
]

// The row of a page id; none for an id no page has.
export function findPage(id: string): Page | undefined {
  return pages.find((page) => page.id === id)
}

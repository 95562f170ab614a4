// The per-application list as the search shows it.

export interface ScannedApp {
  name: string
  path: string
  // A rule exists for the path, and its mode ("direct" or "proxy").
  selected: boolean
  mode: string | null
}

export function filterApps(apps: ScannedApp[], search: string, locale: string): ScannedApp[] {
  const needle = search.trim().toLocaleLowerCase(locale)
  if (needle === '') return apps
  return apps.filter((app) => `${app.name} ${app.path}`.toLocaleLowerCase(locale).includes(needle))
}

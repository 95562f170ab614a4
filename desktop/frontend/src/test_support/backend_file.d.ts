export function loadBackendFile(variable: string, name: string): { path: string; list: unknown }

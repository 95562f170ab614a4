import { describe, expect, it } from 'vitest'
import { ru } from '../i18n/ru'
import { findPage, pages } from './pages'

describe('the page table', () => {
  it('has one row for each page the languages name, and none for another id', () => {
    expect(pages.map((page) => page.id).sort()).toEqual(Object.keys(ru.pages).sort())
    expect(findPage('servers')?.section).toBe('orbit-workspace catalog-only')
    expect(findPage('nowhere')).toBeUndefined()
  })
})

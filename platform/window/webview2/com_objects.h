#pragma once
// Small COM helpers for the WebView2 shell: an owning interface pointer,
// strings the runtime hands out (freed with CoTaskMemFree), the IUnknown
// part of our own objects, and callback objects made from functions.

#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/windows/wide.h"

namespace tovra::platform::window::wv2 {

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ~ComPtr() { reset(); }

  // Takes a new reference to `p`.
  static ComPtr share(T* p) {
    ComPtr out;
    out.p_ = p;
    if (p) p->AddRef();
    return out;
  }
  void reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For an out parameter; the old pointer is released first.
  T** put() {
    reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

// Takes a string the runtime allocated; absent for null or invalid UTF-16.
inline std::optional<std::string> take_string(LPWSTR text) {
  if (!text) return std::nullopt;
  std::string out = win::to_utf8(text);
  ::CoTaskMemFree(text);
  return out;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// The IUnknown part of an object of ours, `Derived`, that implements the
// interface `I` whose identifier is `iid`: it answers for IUnknown and `I`
// only, and starts with one reference, which its maker gives up or hands on.
template <class Derived, class I>
class ComObject : public I {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (::IsEqualGUID(riid, IID_IUnknown) || ::IsEqualGUID(riid, iid_)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

 protected:
  explicit ComObject(const GUID& iid) : iid_(iid) {}
  ~ComObject() = default;

 private:
  std::atomic<ULONG> refs_{1};
  const GUID iid_;
};

// A callback object for one handler interface `I` whose Invoke takes (A, B).
template <class I, class A, class B>
class Callback final : public ComObject<Callback<I, A, B>, I> {
 public:
  Callback(const GUID& iid, std::function<HRESULT(A, B)> body)
      : ComObject<Callback, I>(iid), body_(std::move(body)) {}
  HRESULT STDMETHODCALLTYPE Invoke(A a, B b) override { return body_(a, b); }

 private:
  const std::function<HRESULT(A, B)> body_;
};
#pragma GCC diagnostic pop

template <class I, class A, class B>
ComPtr<I> make_callback(const GUID& iid, std::function<HRESULT(A, B)> body) {
  ComPtr<I> out;
  *out.put() = new Callback<I, A, B>(iid, std::move(body));
  return out;
}

}  // namespace tovra::platform::window::wv2

#pragma once
// A single-threaded COM apartment for the calling thread while the object
// lives, for shell calls that hand work to COM (link objects, handlers the
// shell starts). A thread that already has another apartment keeps it.

#include <windows.h>
// After windows.h, which it needs.
#include <objbase.h>

namespace tovra::platform::win {

class ComApartment {
 public:
  ComApartment() : initialised_(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ~ComApartment() {
    if (initialised_) ::CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  bool initialised_;
};

}  // namespace tovra::platform::win

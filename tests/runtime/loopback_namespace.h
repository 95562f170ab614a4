#pragma once
// The tests that run real cores do so in a network namespace of their own
// with only loopback, so nothing they start can reach a public address. The
// namespace is entered by main before any thread exists: a namespace is per
// thread, and the process runner forks from a thread of its own.

namespace tovra::test {

// Whether this process runs in such a namespace.
bool in_loopback_namespace();

}  // namespace tovra::test

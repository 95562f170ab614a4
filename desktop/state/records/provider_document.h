#pragma once
// A provider's sing-box or Xray document, kept once for every server made
// from it. A server keeps its own outbound in `raw` and refers to the
// document by the digest of its compact text (the marker key below); the
// servers share one parsed tree. Copies of the document per server made
// what is stored grow with the square of the list.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/compact_value.h"
#include "common/json/value.h"
#include "desktop/state/records/protected_value.h"

namespace tovra::state {

enum class ProviderDocumentKind { SingBox, Xray };

// Where a server's raw names its document, and where the tree a builder
// reads holds it (as every server's raw held it in earlier versions).
inline constexpr std::string_view kSingBoxDocumentKey = "_sing_box_document";
inline constexpr std::string_view kXrayDocumentKey = "_xray_document";
inline constexpr std::string_view kSingBoxRootKey = "_sing_box_root";
inline constexpr std::string_view kXrayRootKey = "_xray_root";

std::string_view document_key(ProviderDocumentKind kind);
std::string_view root_key(ProviderDocumentKind kind);

struct ProviderDocument {
  std::string digest;  // SHA-256 of the compact text, lower-case hex
  ProviderDocumentKind kind = ProviderDocumentKind::SingBox;
  // Null when the stored document could not be unprotected: `kept` then
  // holds it as it stood, written back unchanged.
  json::Value root;
  std::optional<KeptProtectedValue> kept;
  std::size_t size = 0;  // bytes of the compact text (of a kept one, as stored)
  // The provider routing every server of the document carries, derived
  // once: sing-box's "route" and its rule sets, Xray's "routing". Servers
  // carry copies of these, which share their text.
  json::CompactValue route;
  json::CompactValue rule_set;
  // How many arrays or objects deep `route` nests (rule_set lies within
  // it), counted once for every server that carries it.
  int route_depth = 0;
};

// A server's share of a document; equal when the digests are.
class ProviderDocumentRef {
 public:
  ProviderDocumentRef() = default;
  explicit ProviderDocumentRef(std::shared_ptr<const ProviderDocument> doc) : doc_(std::move(doc)) {}
  explicit operator bool() const { return doc_ != nullptr; }
  const ProviderDocument* get() const { return doc_.get(); }
  const ProviderDocument* operator->() const { return doc_.get(); }
  const ProviderDocument& operator*() const { return *doc_; }
  bool operator==(const ProviderDocumentRef& other) const {
    if (!doc_ || !other.doc_) return doc_ == other.doc_;
    return doc_ == other.doc_ || doc_->digest == other.doc_->digest;
  }

 private:
  std::shared_ptr<const ProviderDocument> doc_;
};

// The digest of a compact JSON text.
std::string provider_document_digest(std::string_view compact_text);
// A document of `root` (its routing derived, its digest computed).
ProviderDocumentRef make_provider_document(ProviderDocumentKind kind, json::Value root);
// A stored document that could not be unprotected, kept as it stood.
ProviderDocumentRef make_kept_provider_document(ProviderDocumentKind kind, std::string digest, KeptProtectedValue kept);

}  // namespace tovra::state

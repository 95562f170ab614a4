/*
 * Builds the shared, read-only document records that servers refer to, in one of two ways. A
 * readable tree is written as compact text, which yields its digest and size, and its routing is
 * copied out once along with its nesting depth. A stored text that could not be opened is carried
 * as it stood, under the digest the caller supplies, with tree and routing left null.
 */
#include "desktop/state/records/provider_document.h"

#include <algorithm>
#include <utility>

#include "desktop/state/records/canonical_json.h"

namespace tovra::state {

std::string_view document_key(ProviderDocumentKind kind) {
  return kind == ProviderDocumentKind::SingBox ? kSingBoxDocumentKey : kXrayDocumentKey;
}

std::string_view root_key(ProviderDocumentKind kind) {
  return kind == ProviderDocumentKind::SingBox ? kSingBoxRootKey : kXrayRootKey;
}

namespace {

// A scalar counts 0 and an empty array or object 1, so {"rules":[{"port":1}]} gives 3: inner
// object 1, array 2, outer object 3.
int nesting_depth(const json::Value& value) {
  int deepest = 0;
  if (value.is_array()) {
    for (const json::Value& item : value.as_array()) deepest = std::max(deepest, nesting_depth(item));
  } else if (value.is_object()) {
    for (const json::Member& member : value.as_object()) deepest = std::max(deepest, nesting_depth(member.value));
  } else {
    return 0;
  }
  return deepest + 1;
}

}  // namespace

std::string provider_document_digest(std::string_view compact_text) { return digest_text_of(compact_text); }

ProviderDocumentRef make_provider_document(ProviderDocumentKind kind, json::Value root) {
  auto doc = std::make_shared<ProviderDocument>();
  const std::string text = json::to_compact(root);
  doc->digest = provider_document_digest(text);
  doc->size = text.size();
  doc->kind = kind;
  // The routing the importers give each server of the document.
  if (kind == ProviderDocumentKind::SingBox) {
    if (const json::Value* route = root.get("route")) {
      doc->route = *route;
      doc->route_depth = nesting_depth(*route);
      // The singular key wins when both are present.
      if (const json::Value* set = route->get("rule_set")) {
        doc->rule_set = *set;
      } else if (const json::Value* sets = route->get("rule_sets")) {
        doc->rule_set = *sets;
      }
    }
  } else if (const json::Value* routing = root.get("routing")) {
    doc->route = *routing;
    doc->route_depth = nesting_depth(*routing);
  }
  // Moved last, since the compact text and the pointers into the tree above need root intact.
  doc->root = std::move(root);
  return ProviderDocumentRef(std::move(doc));
}

ProviderDocumentRef make_kept_provider_document(ProviderDocumentKind kind, std::string digest, KeptProtectedValue kept) {
  auto doc = std::make_shared<ProviderDocument>();
  doc->digest = std::move(digest);
  doc->kind = kind;
  // Must be read before kept is moved from on the next line.
  doc->size = kept.stored.size();
  doc->kept = std::move(kept);
  return ProviderDocumentRef(std::move(doc));
}

}  // namespace tovra::state

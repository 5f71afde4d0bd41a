// The process-wide record of which topic each call is copying to which target.
#include <mutex>

#include "admin/streamwriter/streamwriter.hpp"
#include "common/text.hpp"

namespace tarvo::admin::streamwriter {

namespace {

std::mutex claims_mu;
std::set<std::pair<std::string, std::string>>& all_claims() {
  static std::set<std::pair<std::string, std::string>> all;
  return all;
}

}  // namespace

std::string target_identity(std::string_view cluster_id, std::string_view address) {
  if (!cluster_id.empty()) return "cluster " + std::string(cluster_id);
  const std::size_t colon = address.rfind(':');
  const std::string_view host = address.substr(0, colon);
  const std::string_view port = colon == std::string_view::npos ? "" : address.substr(colon);
  return "address " + common::ascii_lower(host) + std::string(port);
}

bool CopyClaims::claim(const std::string& target, const std::string& topic) {
  auto key = std::make_pair(target, topic);
  if (held_.contains(key)) return true;
  {
    std::lock_guard g(claims_mu);
    if (!all_claims().insert(key).second) return false;
  }
  // Noted as ours only once it is in the shared set: the destructor gives
  // back exactly what this holder took.
  try {
    held_.insert(key);
  } catch (...) {
    std::lock_guard g(claims_mu);
    all_claims().erase(key);
    throw;
  }
  return true;
}

bool CopyClaims::claimed(const std::string& target, const std::string& topic) {
  std::lock_guard g(claims_mu);
  return all_claims().contains({target, topic});
}

CopyClaims::~CopyClaims() {
  std::lock_guard g(claims_mu);
  for (const auto& key : held_) all_claims().erase(key);
}

}  // namespace tarvo::admin::streamwriter

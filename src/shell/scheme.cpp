/*
 * Answers requests for `tessaly:` URIs from the asset table. `register_scheme` puts the handler on
 * a web context; a request then goes through `resolve_asset`, which picks a table entry or an
 * error, and the handler finishes it with the bytes and their MIME type or with a not-found error.
 * The handler borrows the `AppCore`, which must outlive the requests of each context it is
 * registered on.
 */
#include "shell/scheme.hpp"

#include <algorithm>
#include <string>

#include "core/log.hpp"
#include "shell/detail/app_core.hpp"

namespace tessaly::shell {
namespace {

Error scheme_error(std::string message) { return Error::framework(GeneralError(std::move(message))); }

// A binary search, so the table must be sorted by `path` in the byte order of `string_view`; in an
// unsorted table a file that is present could be missed. The result points into the table.
const web_assets::Asset* find(std::span<const web_assets::Asset> assets, std::string_view path) {
  const auto it = std::lower_bound(assets.begin(), assets.end(), path,
                                   [](const web_assets::Asset& a, std::string_view p) { return a.path < p; });
  return it != assets.end() && it->path == path ? &*it : nullptr;
}

}  // namespace

Result<const web_assets::Asset*> resolve_asset(std::string_view uri, std::span<const web_assets::Asset> assets) {
  const std::string text(uri);
  detail::GErrorPtr error;
  const detail::GUriPtr parsed(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, detail::out(error)));
  if (!parsed) return std::unexpected(detail::glib_error(fmt::format("Invalid asset URI `{}`", uri), *error));
  const bool own = detail::is_own_origin_parsed(parsed.get());
  const std::string path = g_uri_get_path(parsed.get());
  if (!own) return std::unexpected(scheme_error(fmt::format("No asset at `{}`: not on the page origin", uri)));
  // The table is searched without leading slashes: `/assets/app.js?v=2` is looked up as
  // `assets/app.js`, `/settings` without a file of that name gets index.html, and `/` skips the
  // first search.
  std::string_view relative = path;
  while (relative.starts_with('/')) relative.remove_prefix(1);
  if (!relative.empty()) {
    if (const auto* asset = find(assets, relative)) return asset;
  }
  if (const auto* index = find(assets, "index.html")) return index;
  return std::unexpected(scheme_error(fmt::format("No asset at `{}` and no index.html", uri)));
}

namespace detail {
namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& core = *static_cast<AppCore*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto asset = resolve_asset(uri, core.config.assets);
  if (!asset) {
    TESSALY_WARN("Refused the asset request `{}`: {}", uri, error_chain_text(asset.error()));
    const GErrorPtr error(
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, error_chain_text(asset.error()).c_str()));
    // The request must be finished on this path too, or the page would go on waiting for its
    // answer.
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const auto& bytes = (*asset)->bytes;
  // The table is static: the stream reads it in place.
  const GObjectPtr<GInputStream> stream(
      g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr));
  // The response takes its own reference to the stream, so ours may go at the end of the function.
  const GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(bytes.size())));
  const std::string mime((*asset)->mime_type);
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_scheme(AppCore& core, WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, "tessaly", on_scheme_request, &core, nullptr);
  // Secure and CORS-enabled: module scripts load and the page is a secure context.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "tessaly");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tessaly");
}

}  // namespace detail
}  // namespace tessaly::shell

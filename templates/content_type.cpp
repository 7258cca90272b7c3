// Content types of the embedded page files.
#include "templates/templates.h"

namespace tolvar::templates {

// Picks a content type by comparing the text from the path's last dot onward, case-sensitively,
// with a fixed list, so "a.min.js" counts as ".js"; no dot or an unlisted extension gives plain
// text.
std::string_view ContentType(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "application/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  return "text/plain; charset=utf-8";
}

}  // namespace tolvar::templates

// The layout page's file tree, embedded at build time: paths relative to the template root
// ("index.html", "static/js/main.js", ...) mapped to their bytes, for the template server.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tolvar::templates {

// Every file of the page; the views point into static storage and live for the whole process.
const std::map<std::string, std::string_view>& Files();

// The HTTP content type for a path of the tree, by its extension.
std::string_view ContentType(std::string_view path);

}  // namespace tolvar::templates

// Static files of the embedded layout page (see templates_server.h).
#include "server/templates_server.h"

#include "templates/templates.h"

namespace tolvar::server {

// Answers GET and HEAD from a file map that the handler closure owns for as long as the endpoint
// lives. The map holds only views of the contents, so the bytes behind them must outlive the
// server.
Result<std::unique_ptr<TemplatesServer>> TemplatesServer::Start(int port, FileTree files) {
  auto serve = [files = std::move(files)](const http::HTTPRequest& req) {
    if (req.method != "GET" && req.method != "HEAD") return http::HTTPResponse{405, "text/plain; charset=utf-8", ""};
    std::string path = req.path;
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    // Reached for "/" and "//" alike, since all leading slashes are gone; "//a.css" is looked up
    // as "a.css".
    if (path.empty()) path = "index.html";
    auto it = files.find(path);
    if (it == files.end()) return http::HTTPResponse{404, "text/plain; charset=utf-8", "404 page not found\n"};
    return http::HTTPResponse{200, std::string(templates::ContentType(path)), std::string(it->second)};
  };
  TOLVAR_ASSIGN_OR_RETURN(auto endpoint, http::HTTPEndpoint::Start(port, std::move(serve), /*loopback_only=*/true));
  return std::unique_ptr<TemplatesServer>(new TemplatesServer(std::move(endpoint)));
}

int TemplatesServer::port() const { return endpoint_->port(); }

}  // namespace tolvar::server

// The template server: the layout page's files served as static files on the loopback interface
// only (the browsers of local web sources are its only clients). "/" serves index.html; unknown
// paths get 404. Served by the shared HTTP endpoint; the destructor stops it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "http/endpoint.h"
#include "types/errors.h"

namespace tolvar::server {

using FileTree = std::map<std::string, std::string_view>;

class TemplatesServer {
 public:
  // Listens at localhost:<port> (0: a free port).
  static Result<std::unique_ptr<TemplatesServer>> Start(int port, FileTree files);
  TemplatesServer(const TemplatesServer&) = delete;
  TemplatesServer& operator=(const TemplatesServer&) = delete;
  int port() const;

 private:
  explicit TemplatesServer(std::unique_ptr<http::HTTPEndpoint> endpoint) : endpoint_(std::move(endpoint)) {}
  std::unique_ptr<http::HTTPEndpoint> endpoint_;
};

}  // namespace tolvar::server

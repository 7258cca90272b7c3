// Coded errors and the result type used across every library.
// An Error is a message, a code name ("invalid_argument", "not_found", ...) and an optional wrapped
// cause; its text is the message followed by ": " and the cause's text. Errors are values: nothing
// in this code base throws across a library boundary.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace tolvar {

// Code names of the bus error model; each maps to an HTTP-style status and a gRPC status code.
namespace code {
inline constexpr std::string_view kOK = "";
inline constexpr std::string_view kUnknown = "unknown";
inline constexpr std::string_view kCanceled = "canceled";
inline constexpr std::string_view kDeadlineExceeded = "deadline_exceeded";
inline constexpr std::string_view kInvalidArgument = "invalid_argument";
inline constexpr std::string_view kMalformedRequest = "malformed_request";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kNotAcceptable = "not_acceptable";
inline constexpr std::string_view kAlreadyExists = "already_exists";
inline constexpr std::string_view kAborted = "aborted";
inline constexpr std::string_view kPermissionDenied = "permission_denied";
inline constexpr std::string_view kUnauthenticated = "unauthenticated";
inline constexpr std::string_view kResourceExhausted = "resource_exhausted";
inline constexpr std::string_view kFailedPrecondition = "failed_precondition";
inline constexpr std::string_view kOutOfRange = "out_of_range";
inline constexpr std::string_view kUnimplemented = "unimplemented";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kInternal = "internal";
inline constexpr std::string_view kMalformedResult = "malformed_result";
inline constexpr std::string_view kDataLoss = "data_loss";
}  // namespace code

// HTTP-style status of a code name (any unlisted code is 500).
int HTTPStatusOf(std::string_view code);
// gRPC status code number (grpc::StatusCode value) of a code name (any unlisted code is Unknown, 2).
int GRPCStatusOf(std::string_view code);
// The code name a gRPC status code maps back to.
std::string_view CodeOfGRPCStatus(int grpc_code);

class Error {
 public:
  Error() = default;
  Error(std::string message, std::string_view code = {}) : message_(std::move(message)), code_(code) {}

  // Wraps `cause`: the text becomes "message: cause text"; the code is this error's own when it has
  // one, else the cause's.
  static Error Wrap(std::string message, Error cause, std::string_view code = {});

  const std::string& message() const { return message_; }
  // The own code, or the first code found along the wrap chain; "" when none has one.
  std::string_view code() const;
  const Error* cause() const { return cause_.get(); }
  // Full text: message, then ": " and each cause's text.
  std::string text() const;
  int http_status() const { return HTTPStatusOf(code()); }

  // Same message and code somewhere along the wrap chain.
  bool Is(const Error& target) const;

 private:
  std::string message_;
  std::string code_;
  std::shared_ptr<const Error> cause_;
};

inline std::string format_as(const Error& e) { return e.text(); }

template <typename... Args>
Error Errorf(std::string_view code, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...), code);
}

// Value or Error. Result<void> carries only an optional error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }
  T value_or(T other) const { return ok() ? value() : std::move(other); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;
inline Status OK() { return {}; }

// Collects the errors of an operation that can fail several times in a row.
class ErrArray {
 public:
  void AppendErr(Error e) { errs_.push_back(std::move(e)); }
  void Check(const Status& s) {
    if (!s.ok()) errs_.push_back(s.error());
  }
  bool empty() const { return errs_.empty(); }
  // Nothing when empty; otherwise one error whose message joins every text with "\n" and whose code
  // is that of the first error carrying one ("unknown" when none does).
  std::optional<Error> ToError() const;
  Status ToStatus() const;

 private:
  std::vector<Error> errs_;
};

}  // namespace tolvar

// Propagate an error from a Status or Result expression.
#define TOLVAR_RETURN_IF_ERROR(expr)           \
  do {                                         \
    auto _st = (expr);                         \
    if (!_st.ok()) return _st.error();         \
  } while (0)

#define TOLVAR_CONCAT_INNER(a, b) a##b
#define TOLVAR_CONCAT(a, b) TOLVAR_CONCAT_INNER(a, b)
// TOLVAR_ASSIGN_OR_RETURN(auto x, MakeX()); binds the value or returns the error.
#define TOLVAR_ASSIGN_OR_RETURN(lhs, expr) \
  TOLVAR_ASSIGN_OR_RETURN_IMPL(TOLVAR_CONCAT(_res_, __LINE__), lhs, expr)
#define TOLVAR_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                                 \
  if (!tmp.ok()) return tmp.error();                 \
  lhs = std::move(tmp).value()

/*
 * Translates code names to and from status numbers and implements the wrap chain of Error. One
 * table serves the lookups in both directions. An Error points to its cause, and the methods for
 * code, text and comparison walk that chain from the outermost error inwards. ErrArray flattens
 * several such chains into one error.
 */
#include "types/errors.h"

#include <array>

namespace tolvar {
namespace {

// Row order matters where a gRPC number repeats: malformed_result maps to 13, which maps back to
// internal, the earlier row.
struct CodeRow {
  std::string_view code;
  int http;
  int grpc;
};

// gRPC numbers: OK 0, Canceled 1, Unknown 2, InvalidArgument 3, DeadlineExceeded 4, NotFound 5,
// AlreadyExists 6, PermissionDenied 7, ResourceExhausted 8, FailedPrecondition 9, Aborted 10,
// OutOfRange 11, Unimplemented 12, Internal 13, Unavailable 14, DataLoss 15, Unauthenticated 16.
constexpr std::array<CodeRow, 20> kCodes{{
    {code::kOK, 200, 0},
    {code::kUnknown, 500, 2},
    {code::kCanceled, 408, 1},
    {code::kDeadlineExceeded, 408, 4},
    {code::kInvalidArgument, 400, 3},
    {code::kMalformedRequest, 400, 3},
    {code::kNotFound, 404, 5},
    {code::kNotAcceptable, 406, 2},
    {code::kAlreadyExists, 409, 6},
    {code::kAborted, 409, 10},
    {code::kPermissionDenied, 403, 7},
    {code::kUnauthenticated, 401, 16},
    {code::kResourceExhausted, 429, 8},
    {code::kFailedPrecondition, 412, 9},
    {code::kOutOfRange, 416, 11},
    {code::kUnimplemented, 501, 12},
    {code::kUnavailable, 503, 14},
    {code::kInternal, 500, 13},
    {code::kMalformedResult, 500, 13},
    {code::kDataLoss, 500, 15},
}};

const CodeRow* find(std::string_view c) {
  for (const auto& row : kCodes)
    if (row.code == c) return &row;
  return nullptr;
}

}  // namespace

int HTTPStatusOf(std::string_view c) {
  const auto* row = find(c);
  return row ? row->http : 500;
}

int GRPCStatusOf(std::string_view c) {
  const auto* row = find(c);
  return row ? row->grpc : 2;
}

std::string_view CodeOfGRPCStatus(int grpc_code) {
  // First row with that number wins, so InvalidArgument maps back to "invalid_argument".
  for (const auto& row : kCodes)
    if (row.grpc == grpc_code) return row.code;
  return code::kUnknown;
}

// The cause is shared and const, so copies of the wrapped error refer to one chain.
Error Error::Wrap(std::string message, Error cause, std::string_view c) {
  Error e(std::move(message), c);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::string_view Error::code() const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (!e->code_.empty()) return e->code_;
  return {};
}

std::string Error::text() const {
  std::string out = message_;
  for (const Error* e = cause_.get(); e; e = e->cause_.get()) {
    // Empty messages add no separator: "a", "" and "b" give "a: b".
    if (!out.empty() && !e->message_.empty()) out += ": ";
    out += e->message_;
  }
  return out;
}

// Compares each link's own code, not the one inherited from its cause, and ignores the target's
// causes.
bool Error::Is(const Error& target) const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->message_ == target.message_ && e->code_ == target.code_) return true;
  return false;
}

std::optional<Error> ErrArray::ToError() const {
  if (errs_.empty()) return std::nullopt;
  std::string msg;
  std::string_view c;
  for (const auto& e : errs_) {
    if (!msg.empty()) msg += "\n";
    msg += e.text();
    // This view points into errs_ and stays valid until the Error constructor copies it.
    if (c.empty()) c = e.code();
  }
  return Error(std::move(msg), c.empty() ? code::kUnknown : c);
}

Status ErrArray::ToStatus() const {
  auto e = ToError();
  if (e) return *e;
  return OK();
}

}  // namespace tolvar

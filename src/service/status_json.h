// The generic JSON form of a job's request record used by the service status document: members
// under their snake_case field names, empty fields left out, enumerations as numbers, and each oneof
// group as {"Group": {"Field": value}} with capitalised names (the request itself as {"Web": ...}).
#pragma once

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include "orvanta/tolvar.pb.h"

namespace tolvar::service {

// The fields of `msg` in the generic form (an object, possibly empty).
nlohmann::json GenericJSON(const google::protobuf::Message& msg);

// {"RoomComposite"|"Web"|"Participant"|"TrackComposite"|"Track": fields} of the record's request,
// or null when it carries none.
nlohmann::json RequestJSON(const orvanta::TolvarInfo& info);

}  // namespace tolvar::service

// The name of a broker result's error kind, or "ok", so tables of cases
// can compare outcomes as text.
#pragma once

#include <string>

#include "broker_worker/base/error.h"

namespace morix::journal {

inline std::string KindName(runtime::BrokerError e) {
  return std::string(runtime::BrokerErrorCodeName(runtime::MapBrokerError(e)));
}

template <class R>
std::string Outcome(const R& r) {
  return r ? std::string("ok") : KindName(r.error());
}

}  // namespace morix::journal

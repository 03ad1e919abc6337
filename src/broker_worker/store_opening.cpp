#include "broker_worker/store_opening_internal.h"

namespace morix::runtime {

BrokerResult<OpenedStore> OpenBrokerStore(const BrokerStorageOptions&, broker::BrokerCore) {
  return BrokerError::kUnavailable;
}

}  // namespace morix::runtime

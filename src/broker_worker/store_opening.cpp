#include "broker_worker/store_opening.h"

namespace morix::runtime {

BrokerResult<OpenedStore> OpenBrokerStore(const BrokerStorageOptions&, broker::BrokerCore) {
  return BrokerError::kUnavailable;
}

}  // namespace morix::runtime

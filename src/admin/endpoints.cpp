#include "admin/endpoints.hpp"

namespace tarvo::admin {

// One line per area.
void register_admin_routes() {
  register_topic_routes();
}

}  // namespace tarvo::admin

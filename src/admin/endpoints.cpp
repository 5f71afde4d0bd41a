#include "admin/endpoints.hpp"

namespace tarvo::admin {

// One line per area.
void register_admin_routes() {
  register_topic_routes();
  register_jointopic_routes();
  register_streamwriter_routes();
  register_group_routes();
}

}  // namespace tarvo::admin

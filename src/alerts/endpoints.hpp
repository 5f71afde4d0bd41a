// The alert endpoints: /tarvoalerts (rule uploads) and the eight on-demand
// checks (/consendemail, /conautodisable, /conservicenow, /conegress,
// /prosendemail, /proautodisable, /proservicenow, /proingress).
#pragma once

namespace tarvo::alerts {

void register_alerts_routes();

}  // namespace tarvo::alerts

#include "cli/app.h"
#include "cli/commands.h"

namespace zelk::cli {

Error runPublish(App&, const Context&, const std::vector<std::string>&) { return notAvailable("publish"); }

}  // namespace zelk::cli

#include "cli/app.h"
#include "cli/commands.h"

namespace zelk::cli {

Error runScript(App&, const Context&, const std::vector<std::string>&) { return notAvailable("run"); }

}  // namespace zelk::cli

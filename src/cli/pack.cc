#include "cli/app.h"
#include "cli/commands.h"

namespace zelk::cli {

Error runPack(App&, const Context&, const std::vector<std::string>&) { return notAvailable("pack"); }

}  // namespace zelk::cli

#include "pc/line_pair.h"
namespace pc {
PairCable::PairCable(const PairOptions& options) : opt_(options), rng_(options.seed) {}
LinePair make_line_pair(const PairOptions& options) { return LinePair{nullptr, nullptr, std::make_shared<PairCable>(options)}; }
std::shared_ptr<PairCable> connect_com_pair(int, int, const PairOptions& options) { return std::make_shared<PairCable>(options); }
ScriptPeer::ScriptPeer() {}
std::unique_ptr<Line> ScriptPeer::line(std::shared_ptr<ScriptPeer>) { return nullptr; }
}

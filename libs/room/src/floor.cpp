/*
 * Decides on each update which microphones are open. An update scores the inputs, works out how
 * far each talker leads the others, moves the counters, closes nodes, opens new ones in score
 * order, removes duplicates of one talker and learns how strongly nodes hear each other. Closing
 * comes before opening so that a freed place can be taken in the same update. Histories, counters
 * and learned couplings persist between calls.
 */
#include "room/floor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace room::floor {

FloorController::FloorController(const FloorConfig& config) : config_(config) {
    for (auto& row : score_hist_) std::fill(std::begin(row), std::end(row), -100.0f);
    for (auto& row : coupling_) std::fill(std::begin(row), std::end(row), config.initial_coupling_db);
}

// The learned couplings survive a restart. The change count still rises, so the returned value
// differs although no node is open.
void FloorController::restart() {
    for (auto& row : talk_) std::fill(std::begin(row), std::end(row), false);
    for (auto& row : score_hist_) std::fill(std::begin(row), std::end(row), -100.0f);
    index_ = 0;
    nodes_.fill(FloorNode{});
    updates_ = opens_ = 0;
    last_mask_ = 0;
    ++change_count_;
}

void FloorController::close(std::size_t i) {
    FloorNode& n = nodes_[i];
    n.open = false;
    n.hold = n.close_count = n.duplicate_count = 0;
}

// Correlates two score histories over the frames in which both nodes talked, and returns how many
// such frames there were. The number tells callers how far the correlation can be relied on.
std::size_t FloorController::correlate(std::size_t a, std::size_t b, float& correlation) const {
    std::size_t common = 0;
    double ma = 0.0, mb = 0.0;
    for (std::size_t t = 0; t < kHistory; ++t) {
        if (talk_[a][t] && talk_[b][t]) {
            ++common;
            ma += score_hist_[a][t];
            mb += score_hist_[b][t];
        }
    }
    correlation = 0.0f;
    if (common == 0) return 0;
    ma /= static_cast<double>(common);
    mb /= static_cast<double>(common);
    // The small start values prevent a division by zero when a score never varies; the correlation
    // is then 0.
    double sab = 0.0, saa = 1e-6, sbb = 1e-6;
    for (std::size_t t = 0; t < kHistory; ++t) {
        if (talk_[a][t] && talk_[b][t]) {
            const double da = score_hist_[a][t] - ma, db = score_hist_[b][t] - mb;
            sab += da * db;
            saa += da * da;
            sbb += db * db;
        }
    }
    correlation = static_cast<float>(sab / std::sqrt(saa * sbb));
    return common;
}

// Within the window and either too little common talk to tell, or correlated.
bool FloorController::same_talker(std::size_t a, std::size_t b) const {
    if (std::abs(nodes_[a].score - nodes_[b].score) >= config_.same_talker_window_db) return false;
    float c = 0.0f;
    return correlate(a, b, c) < 15 || c > config_.same_talker_correlation;
}

std::uint32_t FloorController::update(const std::array<FloorInput, kNodes>& inputs) {
    ++updates_;
    for (std::size_t i = 0; i < kNodes; ++i) {
        const FloorInput& in = inputs[i];
        FloorNode& n = nodes_[i];
        n.fresh = in.fresh;
        n.talking = in.fresh && in.voice && !in.echo && in.level_db > in.floor_db + config_.talk_margin_db;
        // Brightness 0.3 is neutral. With a weight of 10, a brightness of 0.5 adds 2 dB.
        n.score = in.level_db + config_.brightness_weight * (in.brightness - 0.3f);
        n.snr = in.level_db - in.floor_db;
        score_hist_[i][index_] = n.score;
        talk_[i][index_] = n.talking;
        // A node without fresh input loses the floor at once, without waiting for the silence
        // limit.
        if (n.open && !n.fresh) close(i);
    }
    index_ = (index_ + 1) % kHistory;

    constexpr float kInf = std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < kNodes; ++i) {
        FloorNode& n = nodes_[i];
        if (!n.talking) {
            n.lead = -kInf;
            continue;
        }
        float m = -kInf;
        for (std::size_t j = 0; j < kNodes; ++j) {
            // The coupling is the loss in dB from node j to node i. If j scores -20 with a
            // coupling of 15, about -35 is expected at i, so a score of -30 there leads by 5.
            if (j != i && nodes_[j].talking) m = std::max(m, nodes_[j].score - coupling_[j][i]);
        }
        // A lone talker has nobody to beat and gets an infinite lead.
        n.lead = m == -kInf ? kInf : n.score - m;
    }

    std::uint16_t open_talking = 0;
    for (std::size_t i = 0; i < kNodes; ++i) {
        if (nodes_[i].open && nodes_[i].talking) open_talking |= static_cast<std::uint16_t>(1u << i);
    }
    // The cap bounds how long a node needs to work off its count once it leads again.
    const auto close_cap = static_cast<std::uint16_t>(config_.close_count_limit + 10);
    for (std::size_t i = 0; i < kNodes; ++i) {
        FloorNode& n = nodes_[i];
        if (n.open) ++n.open_frames;
        if (n.talking) {
            // Hold counts consecutive frames with enough lead and drops to 0 on the first miss,
            // whereas close_count falls by only one per good frame.
            n.hold =
                n.lead >= config_.open_lead_db ? static_cast<std::uint16_t>(std::min(n.hold + 1, 65535)) : 0;
            n.silent_run = 0;
            n.close_count =
                n.lead < config_.close_lead_db
                    ? std::min<std::uint16_t>(static_cast<std::uint16_t>(n.close_count + 1), close_cap)
                    : static_cast<std::uint16_t>(n.close_count > 0 ? n.close_count - 1 : 0);
        } else {
            n.hold = 0;
            if (n.silent_run < 65535) ++n.silent_run;
            // Silence counts against a node here only while another open node is talking.
            if ((open_talking & ~(1u << i)) != 0) {
                n.close_count =
                    std::min<std::uint16_t>(static_cast<std::uint16_t>(n.close_count + 1), close_cap);
            }
        }
    }

    for (std::size_t i = 0; i < kNodes; ++i) {
        const FloorNode& n = nodes_[i];
        // Long silence closes a node whatever its age; a lost lead must also wait for
        // min_open_frames.
        if (n.open &&
            (n.silent_run >= config_.silence_frames ||
             (n.close_count >= config_.close_count_limit && n.open_frames >= config_.min_open_frames))) {
            close(i);
        }
    }

    std::array<std::size_t, kNodes> order{};
    for (std::size_t i = 0; i < kNodes; ++i) order[i] = i;
    // Highest score first, equal scores in id order. An insertion sort: eight
    // entries, and std::stable_sort would allocate its buffer on every update.
    for (std::size_t i = 1; i < kNodes; ++i) {
        const std::size_t id = order[i];
        std::size_t j = i;
        for (; j > 0 && nodes_[order[j - 1]].score < nodes_[id].score; --j) order[j] = order[j - 1];
        order[j] = id;
    }
    for (std::size_t id : order) {
        FloorNode& n = nodes_[id];
        if (!n.talking || n.open || n.hold < config_.open_hold_frames) continue;
        // Counted again for each candidate, because an earlier one in this loop may have taken the
        // last place.
        const auto open_count = static_cast<std::uint64_t>(
            std::count_if(nodes_.begin(), nodes_.end(), [](const FloorNode& x) { return x.open; }));
        if (open_count >= config_.max_open) break;
        bool suspect = false;
        for (std::size_t j = 0; j < kNodes; ++j) {
            if (j != id && nodes_[j].open && same_talker(id, j)) suspect = true;
        }
        // A node that may be picking up an already open talker must hold its lead for 40 frames;
        // others need only open_hold_frames.
        if (n.hold >= 40 || !suspect) {
            n.opened_at = updates_;
            n.open_frames = 0;
            n.close_count = 0;
            n.open = true;
            ++opens_;
        }
    }

    for (std::size_t a = 0; a < kNodes; ++a) {
        for (std::size_t j = 0; j < kNodes; ++j) {
            if (a == j || !nodes_[a].open || !nodes_[j].open) continue;
            const FloorNode& n = nodes_[a];
            FloorNode& later = nodes_[j];
            // Nodes opened in the same update share opened_at, so the lower score then counts as
            // the later one.
            const bool j_later =
                later.opened_at > n.opened_at || (later.opened_at == n.opened_at && later.score < n.score);
            if (!j_later) continue;
            float c = 0.0f;
            // Too little common talk clears the count here, the reverse of same_talker: doubt
            // delays an opening but does not close an open node.
            if (std::abs(n.score - later.score) >= config_.same_talker_window_db || correlate(a, j, c) < 15 ||
                c <= config_.same_talker_correlation) {
                later.duplicate_count = 0;
            } else if (++later.duplicate_count >= 10) {
                close(j);
            }
        }
    }

    std::size_t open_count = 0, k = 0;
    for (std::size_t i = 0; i < kNodes; ++i) {
        if (nodes_[i].open) {
            ++open_count;
            k = i;
        }
    }
    // Coupling is learned only while a single node has been open for at least 20 frames, when
    // other talking nodes are taken to be hearing it.
    if (open_count == 1 && nodes_[k].open_frames > 19) {
        for (std::size_t j = 0; j < kNodes; ++j) {
            if (j == k || !nodes_[j].talking || nodes_[j].snr <= 10.0f) continue;
            const float d = std::clamp(nodes_[k].score - nodes_[j].score, 2.0f, 40.0f);
            float& c = coupling_[k][j];
            // Falls fast and rises slowly: from 20, a measured 10 gives 17 at once, but a measured
            // 30 gives only 20.02.
            c += (d - c) * (d < c ? 0.3f : 0.002f);
        }
    }

    std::uint16_t mask = 0;
    for (std::size_t i = 0; i < kNodes; ++i) {
        if (nodes_[i].open) mask |= static_cast<std::uint16_t>(1u << i);
    }
    std::uint32_t changed = 0;
    if (mask != last_mask_) {
        last_mask_ = mask;
        ++change_count_;
        changed = kChanged;
    }
    // The low bits name the open nodes, the upper 16 carry the change count. Nodes 0 and 2 with
    // count 3 give 0x30005, plus kChanged when the set has just changed.
    return (static_cast<std::uint32_t>(change_count_) << 16) | changed | mask;
}

}  // namespace room::floor

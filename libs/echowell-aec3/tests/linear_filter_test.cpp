#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "echo_scenario.hpp"
#include "echowell_aec3/block_processor.hpp"

namespace {

using echowell_aec3::block::Block;
using echowell_aec3::block_processor::BlockProcessor;
using echowell_aec3::config::EchoCanceller3Config;
using namespace echo_scenario;

struct Run {
    std::vector<double> echo_energy;    // per block
    std::vector<double> refined_error;  // per block
    std::vector<double> capture_in;
    std::vector<double> linear_out;
};

TEST(Scratch, ConvergesOnWhiteNoise) {
    EchoCanceller3Config config;
    config.export_linear_output = true;
    ASSERT_TRUE(config.validate());
    auto bp = BlockProcessor::with_backend(echowell_simd::kVectorBackend, config, 16000, 1, 1);
    Source render_source(Source::Kind::White, 1, 2000.0f);
    EchoPath path(room_response(7, 0.3f, std::getenv("TAPS") ? std::atoi(std::getenv("TAPS")) : 2048), 1280);
    Block render(1, 1), capture(1, 1), linear(1, 1);
    const std::size_t blocks = 250 * 8;
    for (std::size_t b = 0; b < blocks; ++b) {
        double echo_e = 0;
        for (std::size_t i = 0; i < kBlock; ++i) {
            const float x = render_source.next();
            render.view(0, 0)[i] = x;
            const float y = path.push(x);
            capture.view(0, 0)[i] = y;
            echo_e += double(y) * y;
        }
        bp.buffer_render(render);
        linear.assign(capture);
        bp.process_capture(false, false, &linear, capture);
        const auto& out = bp.echo_remover().subtractor();
        (void)out;
        double lin_e = energy(linear.view(0, 0).data(), kBlock);
        if (b % 125 == 0) {
            std::printf("block %zu delay %d echo %.3g linear %.3g ratio %.1f dB\n", b,
                        bp.delay_estimate() ? int(bp.delay_estimate()->delay) : -1, echo_e, lin_e,
                        10 * std::log10((echo_e + 1) / (lin_e + 1)));
        }
    }
}

}  // namespace

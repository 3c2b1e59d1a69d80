#pragma once
// The session stage as the active loop calls it, over the RDP client stack's SessionStage; the
// loop's tests put their own behind it.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "errors/error.hpp"
#include "rdp/connection_result.hpp"
#include "rdp/desktop_image.hpp"
#include "rdp/pdu/frame.hpp"
#include "rdp/session/session_stage.hpp"

namespace worker {

using Outputs = std::vector<rdp::SessionOutput>;

class Stage {
public:
    virtual ~Stage() = default;
    virtual errors::Result<Outputs> process_pdu(rdp::DesktopImage& image, rdp::pdu::Action action,
                                                std::span<const std::uint8_t> pdu) = 0;
    virtual errors::Result<Outputs> process_input(rdp::DesktopImage& image,
                                                  std::span<const rdp::InputEvent> events) = 0;
    virtual errors::Result<Outputs> request_shutdown() = 0;
    virtual void record_pointer_position(std::uint16_t x, std::uint16_t y) = 0;
};

// The stack's stage for the active phase of `connection`; its StackErrors become error
// chains.
std::unique_ptr<Stage> make_stage(const rdp::ConnectionResult& connection);

}  // namespace worker

#include "rdp/connector/connector.hpp"

#include <cstdio>
#include <stdexcept>

#include "errors/try.hpp"
#include "log/log.hpp"
#include "rdp/pdu/capabilities.hpp"
#include "rdp/pdu/client_info.hpp"
#include "rdp/pdu/bytes.hpp"
#include "rdp/pdu/decode.hpp"
#include "rdp/pdu/error_info.hpp"
#include "rdp/pdu/finalization.hpp"
#include "rdp/pdu/gcc.hpp"
#include "rdp/pdu/licensing.hpp"
#include "rdp/pdu/mcs.hpp"
#include "rdp/pdu/share.hpp"
#include "rdp/pdu/x224.hpp"

namespace rdp {

namespace {

constexpr std::string_view TARGET = "rdp::connector";

constexpr std::uint8_t SEEN_SYNCHRONIZE = 1, SEEN_COOPERATE = 2, SEEN_GRANTED = 4;

// Early user authorization results.
constexpr std::uint32_t AUTHZ_SUCCESS = 0x00000000;

tv::unexpected<StackError> unexpected_pdu(std::string what, ConnectorState s) {
    return stack_fail("connector", StackErrorKind::general, {},
                      errors::Error("unexpected " + what + " in state " + state_name(s)));
}

std::string hex32(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// A licensing PDU starts with a security header with SEC_LICENSE_PKT; a share PDU starts with
// its total length and a type word of protocol version 1. A share PDU's length can look like
// the licensing flag, so the share form is checked first.
bool is_licensing_pdu(std::span<const std::uint8_t> p) {
    if (p.size() < 4 || !(p[0] & pdu::SEC_LICENSE_PKT)) return false;
    const std::size_t total = p[0] | (std::size_t(p[1]) << 8);
    const bool share_like = (p[2] & 0xF0) == 0x10 && p[3] == 0 && total == p.size();
    return !share_like;
}

void trace_pdu(std::string_view what, std::size_t size) {
    logging::event(logging::Level::trace, TARGET, what, {{"size", size}});
}

}  // namespace

const char* state_name(ConnectorState s) {
    switch (s) {
        case ConnectorState::connection_initiation_send_request:
            return "connection initiation (send request)";
        case ConnectorState::connection_initiation_wait_confirm:
            return "connection initiation (wait confirm)";
        case ConnectorState::ensure_security_upgrade: return "security upgrade";
        case ConnectorState::credssp: return "CredSSP";
        case ConnectorState::credssp_early_user_auth_result: return "early user authorization";
        case ConnectorState::basic_settings_exchange_send_initial:
            return "basic settings exchange (send initial)";
        case ConnectorState::basic_settings_exchange_wait_response:
            return "basic settings exchange (wait response)";
        case ConnectorState::channel_connection_wait_attach_confirm:
            return "channel connection (wait attach confirm)";
        case ConnectorState::channel_connection_wait_join_confirm:
            return "channel connection (wait join confirm)";
        case ConnectorState::licensing: return "licensing";
        case ConnectorState::capabilities_exchange_wait_demand_active:
            return "capabilities exchange";
        case ConnectorState::finalization: return "finalization";
        case ConnectorState::connected: return "connected";
    }
    return "unknown";
}

RdpConnector::RdpConnector(ConnectorSettings settings, ClientAddress client_address)
    : settings_(std::move(settings)),
      client_address_(std::move(client_address)),
      random_(system_random()),
      bitmap_(settings_.bitmap.value_or(BitmapSettings{})) {}

void RdpConnector::enter(ConnectorState s) {
    logging::event(logging::Level::debug, TARGET, "state", {{"state", state_name(s)}});
    state_ = s;
}

std::optional<pdu::PduHint> RdpConnector::next_pdu_hint() const {
    switch (state_) {
        case ConnectorState::connection_initiation_wait_confirm:
        case ConnectorState::basic_settings_exchange_wait_response:
        case ConnectorState::channel_connection_wait_attach_confirm:
        case ConnectorState::channel_connection_wait_join_confirm:
        case ConnectorState::licensing:
        case ConnectorState::capabilities_exchange_wait_demand_active: return pdu::PduHint::x224();
        case ConnectorState::finalization: return pdu::PduHint::x224_or_fastpath();
        case ConnectorState::credssp_early_user_auth_result: return pdu::PduHint::fixed(4);
        default: return std::nullopt;
    }
}

bool RdpConnector::should_perform_credssp() const noexcept {
    return (selected_protocol_ & (pdu::PROTOCOL_HYBRID | pdu::PROTOCOL_HYBRID_EX)) != 0;
}

void RdpConnector::mark_security_upgraded() {
    if (state_ != ConnectorState::ensure_security_upgrade)
        throw std::logic_error("mark_security_upgraded outside the security upgrade");
    logging::event(logging::Level::debug, TARGET, "security upgraded");
    enter(should_perform_credssp() ? ConnectorState::credssp
                                   : ConnectorState::basic_settings_exchange_send_initial);
}

void RdpConnector::mark_credssp_done() {
    if (state_ != ConnectorState::credssp)
        throw std::logic_error("mark_credssp_done outside CredSSP");
    enter((selected_protocol_ & pdu::PROTOCOL_HYBRID_EX)
              ? ConnectorState::credssp_early_user_auth_result
              : ConnectorState::basic_settings_exchange_send_initial);
}

ConnectionResult RdpConnector::connection_result() const {
    if (state_ != ConnectorState::connected)
        throw std::logic_error("connection result before the connection is established");
    return result_;
}

StackResult<void> RdpConnector::step(std::span<const std::uint8_t> input,
                                     std::vector<std::uint8_t>& output) {
    switch (state_) {
        case ConnectorState::connection_initiation_send_request: {
            pdu::ConnectionRequest req;
            req.data = settings_.request_data;
            req.requested_protocols = 0;
            if (settings_.enable_tls) req.requested_protocols |= pdu::PROTOCOL_SSL;
            if (settings_.enable_credssp)
                req.requested_protocols |= pdu::PROTOCOL_HYBRID | pdu::PROTOCOL_HYBRID_EX;
            requested_protocols_ = req.requested_protocols;
            auto bytes = pdu::encode_connection_request(req);
            trace_pdu("send connection request", bytes.size());
            output.insert(output.end(), bytes.begin(), bytes.end());
            enter(ConnectorState::connection_initiation_wait_confirm);
            return {};
        }
        case ConnectorState::connection_initiation_wait_confirm: return on_confirm(input);
        case ConnectorState::credssp_early_user_auth_result: return on_early_user_auth(input);
        case ConnectorState::basic_settings_exchange_send_initial:
            return send_connect_initial(output);
        case ConnectorState::basic_settings_exchange_wait_response:
            return on_connect_response(input, output);
        case ConnectorState::channel_connection_wait_attach_confirm:
            return on_attach_confirm(input, output);
        case ConnectorState::channel_connection_wait_join_confirm:
            return on_join_confirm(input, output);
        case ConnectorState::licensing:
        case ConnectorState::capabilities_exchange_wait_demand_active:
        case ConnectorState::finalization:
            if (!input.empty() && pdu::pdu_action(input[0]) == pdu::Action::fastpath) {
                if (state_ != ConnectorState::finalization)
                    return unexpected_pdu("fast-path PDU", state_);
                // Output before the font map is not part of the sequence; the session's first
                // full update follows once it is active.
                trace_pdu("skip fast-path PDU during finalization", input.size());
                return {};
            }
            return on_io_channel_pdu(input, output);
        case ConnectorState::ensure_security_upgrade:
        case ConnectorState::credssp:
        case ConnectorState::connected: break;
    }
    throw std::logic_error(std::string("connector step in state ") + state_name(state_));
}

StackResult<void> RdpConnector::on_confirm(std::span<const std::uint8_t> input) {
    trace_pdu("received connection confirm", input.size());
    auto confirm = TRY(pdu::decode_connection_confirm(input));
    if (auto* f = std::get_if<pdu::NegotiationFailure>(&confirm)) {
        auto text = pdu::negotiation_failure_text(f->code);
        logging::event(logging::Level::debug, TARGET, "negotiation failure", {{"failure", text}});
        return stack_fail("negotiation failure", StackErrorKind::negotiation_failure, text,
                          errors::Error(text));
    }
    if (std::holds_alternative<pdu::NoNegotiationData>(confirm)) {
        return stack_fail("negotiation", StackErrorKind::general, {},
                          errors::Error("server selected standard RDP security, which is not "
                                        "supported"));
    }
    const auto selected = std::get<pdu::NegotiationResponse>(confirm).selected_protocol;
    const bool offered = selected != 0 && (selected & ~requested_protocols_) == 0 &&
                         (selected & (pdu::PROTOCOL_SSL | pdu::PROTOCOL_HYBRID |
                                      pdu::PROTOCOL_HYBRID_EX)) != 0;
    if (!offered) {
        return stack_fail("negotiation", StackErrorKind::general, {},
                          errors::Error("server selected a security protocol that was not "
                                        "offered (" +
                                        hex32(selected) + ")"));
    }
    selected_protocol_ = selected;
    logging::event(logging::Level::debug, TARGET, "security protocol selected",
                   {{"protocol", selected}});
    enter(ConnectorState::ensure_security_upgrade);
    return {};
}

StackResult<void> RdpConnector::on_early_user_auth(std::span<const std::uint8_t> input) {
    pdu::Reader r(input);
    std::uint32_t result = 0;
    if (!r.u32le(result)) return pdu::truncated("early user authorization result");
    trace_pdu("received early user authorization result", input.size());
    if (result != AUTHZ_SUCCESS) {
        return stack_fail("early user authorization", StackErrorKind::access_denied);
    }
    enter(ConnectorState::basic_settings_exchange_send_initial);
    return {};
}

StackResult<void> RdpConnector::send_connect_initial(std::vector<std::uint8_t>& out) {
    pdu::ClientGccBlocks blocks;
    auto& core = blocks.core;
    core.desktop_width = settings_.desktop_size.width;
    core.desktop_height = settings_.desktop_size.height;
    core.keyboard_layout = settings_.keyboard_layout;
    core.client_build = settings_.client_build;
    core.client_name = settings_.client_name;
    core.keyboard_type = static_cast<std::uint32_t>(settings_.keyboard_type);
    core.keyboard_subtype = settings_.keyboard_subtype;
    core.keyboard_function_keys = settings_.keyboard_functional_keys_count;
    core.ime_file_name = settings_.ime_file_name;
    // 24 bits as the high colour depth, 32 among the supported ones, and the wish for a
    // 32-bit session: the server then sends 32 bpp.
    core.high_color_depth = bitmap_.color_depth >= 24 ? 24 : bitmap_.color_depth;
    core.supported_color_depths = pdu::RNS_UD_24BPP_SUPPORT | pdu::RNS_UD_16BPP_SUPPORT |
                                  pdu::RNS_UD_15BPP_SUPPORT | pdu::RNS_UD_32BPP_SUPPORT;
    core.early_capability_flags = pdu::RNS_UD_CS_SUPPORT_ERRINFO_PDU;
    if (bitmap_.color_depth == 32) core.early_capability_flags |= pdu::RNS_UD_CS_WANT_32BPP_SESSION;
    core.dig_product_id = settings_.dig_product_id;
    core.server_selected_protocol = selected_protocol_;
    core.desktop_scale_factor = settings_.desktop_scale_factor;
    core.device_scale_factor = settings_.desktop_scale_factor ? 100 : 0;
    blocks.cluster = pdu::ClientClusterData{};
    pdu::ConnectInitial ci;
    ci.user_data = pdu::encode_conference_create_request(blocks);
    auto bytes = pdu::encode_connect_initial(ci);
    trace_pdu("send MCS connect initial", bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
    enter(ConnectorState::basic_settings_exchange_wait_response);
    return {};
}

StackResult<void> RdpConnector::on_connect_response(std::span<const std::uint8_t> input,
                                                    std::vector<std::uint8_t>& out) {
    trace_pdu("received MCS connect response", input.size());
    auto response = TRY(pdu::decode_connect_response(input));
    if (response.result != 0) {
        return stack_fail("MCS connect response", StackErrorKind::reason,
                          "connect failed with result " + std::to_string(response.result));
    }
    auto blocks = TRY(pdu::decode_conference_create_response(response.user_data));
    io_channel_id_ = blocks.network.io_channel_id;
    auto erect = pdu::encode_domain_pdu(pdu::ErectDomainRequest{});
    auto attach = pdu::encode_domain_pdu(pdu::AttachUserRequest{});
    trace_pdu("send erect domain and attach user", erect.size() + attach.size());
    out.insert(out.end(), erect.begin(), erect.end());
    out.insert(out.end(), attach.begin(), attach.end());
    enter(ConnectorState::channel_connection_wait_attach_confirm);
    return {};
}

StackResult<void> RdpConnector::on_attach_confirm(std::span<const std::uint8_t> input,
                                                  std::vector<std::uint8_t>& out) {
    trace_pdu("received attach user confirm", input.size());
    auto decoded = TRY(pdu::decode_domain_pdu(input));
    auto* confirm = std::get_if<pdu::AttachUserConfirm>(&decoded);
    if (!confirm) return unexpected_pdu("MCS PDU", state_);
    if (confirm->result != 0 || confirm->user_id == 0) {
        return stack_fail("MCS attach user confirm", StackErrorKind::reason,
                          "attach user failed with result " + std::to_string(confirm->result));
    }
    user_channel_id_ = confirm->user_id;
    channels_to_join_ = {user_channel_id_, io_channel_id_};
    join_next(out);
    enter(ConnectorState::channel_connection_wait_join_confirm);
    return {};
}

void RdpConnector::join_next(std::vector<std::uint8_t>& out) {
    auto bytes = pdu::encode_domain_pdu(
        pdu::ChannelJoinRequest{user_channel_id_, channels_to_join_.front()});
    logging::event(logging::Level::trace, TARGET, "send channel join request",
                   {{"channel", channels_to_join_.front()}});
    out.insert(out.end(), bytes.begin(), bytes.end());
}

StackResult<void> RdpConnector::on_join_confirm(std::span<const std::uint8_t> input,
                                                std::vector<std::uint8_t>& out) {
    trace_pdu("received channel join confirm", input.size());
    auto decoded = TRY(pdu::decode_domain_pdu(input));
    auto* confirm = std::get_if<pdu::ChannelJoinConfirm>(&decoded);
    if (!confirm) return unexpected_pdu("MCS PDU", state_);
    if (confirm->result != 0) {
        return stack_fail("MCS channel join confirm", StackErrorKind::reason,
                          "channel join failed with result " + std::to_string(confirm->result));
    }
    if (confirm->requested_channel_id != channels_to_join_.front())
        return unexpected_pdu("channel join confirm for another channel", state_);
    channels_to_join_.erase(channels_to_join_.begin());
    if (!channels_to_join_.empty()) {
        join_next(out);
        return {};
    }
    send_client_info(out);
    licensing_.emplace(settings_.credentials.username, settings_.client_name, settings_.hardware_id,
                       random_);
    enter(ConnectorState::licensing);
    return {};
}

void RdpConnector::send_client_info(std::vector<std::uint8_t>& out) {
    pdu::ClientInfo info;
    info.flags = pdu::INFO_MOUSE | pdu::INFO_DISABLECTRLALTDEL | pdu::INFO_UNICODE |
                 pdu::INFO_MAXIMIZESHELL | pdu::INFO_LOGONNOTIFY | pdu::INFO_ENABLEWINDOWSKEY |
                 pdu::INFO_MOUSE_HAS_WHEEL;
    if (settings_.autologon) info.flags |= pdu::INFO_AUTOLOGON;
    if (!settings_.enable_audio_playback) info.flags |= pdu::INFO_NOAUDIOPLAYBACK;
    info.domain = settings_.domain.value_or("");
    info.user_name = settings_.credentials.username;
    info.password = settings_.credentials.password.clone();
    info.address_family = client_address_.ipv6 ? pdu::ADDRESS_FAMILY_INET6
                                               : pdu::ADDRESS_FAMILY_INET;
    info.client_address = client_address_.ip;
    info.client_dir = settings_.client_dir;
    info.time_zone = settings_.time_zone;
    info.performance_flags = settings_.performance_flags;
    // The PDU carries the password: each buffer on its way is zeroed once it is copied on,
    // the last one (`out`) by the caller once it is written; its size is all that is logged.
    const wire::SecretBytes packet = pdu::encode_client_info(info);
    auto body = pdu::with_security_header(pdu::SEC_INFO_PKT, packet.view());
    auto bytes = pdu::encode_send_data_request(user_channel_id_, io_channel_id_, body);
    wire::wipe(body.data(), body.size());
    trace_pdu("send client info", bytes.size());
    out.reserve(out.size() + bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
    wire::wipe(bytes.data(), bytes.size());
}

StackResult<void> RdpConnector::on_io_channel_pdu(std::span<const std::uint8_t> input,
                                                  std::vector<std::uint8_t>& out) {
    auto slow = TRY(pdu::decode_server_send_data(input));
    if (slow.channel_id != io_channel_id_)
        return unexpected_pdu("PDU on channel " + std::to_string(slow.channel_id), state_);

    if (state_ == ConnectorState::licensing && is_licensing_pdu(slow.payload)) {
        trace_pdu("received licensing PDU", input.size());
        auto message = TRY(
            pdu::strip_security_header(slow.payload, pdu::SEC_LICENSE_PKT, "licensing"));
        auto decoded = TRY(pdu::decode_server_license(message));
        auto reply = TRY(licensing_->step(decoded));
        if (!reply.empty()) {
            auto bytes = pdu::encode_send_data_request(
                user_channel_id_, io_channel_id_,
                pdu::with_security_header(pdu::SEC_LICENSE_PKT, reply));
            trace_pdu("send licensing PDU", bytes.size());
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
        if (licensing_->state() == LicenseExchange::State::done)
            enter(ConnectorState::capabilities_exchange_wait_demand_active);
        return {};
    }

    auto share = TRY(pdu::decode_share_pdu(slow.payload));
    if (share.flow) return {};
    switch (share.control.pdu_type) {
        case pdu::ShareControlPduType::demand_active:
            if (state_ == ConnectorState::finalization)
                return unexpected_pdu("demand active", state_);
            // A server that skips licensing goes straight to the capability exchange.
            return on_demand_active(share.body, out);
        case pdu::ShareControlPduType::deactivate_all:
            if (state_ != ConnectorState::finalization)
                return unexpected_pdu("deactivate all", state_);
            // The server starts the capability exchange again.
            enter(ConnectorState::capabilities_exchange_wait_demand_active);
            return {};
        case pdu::ShareControlPduType::data:
            if (share.data->pdu_type2 == pdu::pdu_type2::SET_ERROR_INFO) {
                auto info = TRY(pdu::decode_set_error_info(share.body));
                if (info != pdu::ERRINFO_NONE) {
                    // The server says why it is about to end the connection.
                    auto reason = pdu::error_info_reason(info);
                    if (reason.empty()) reason = "server reported error " + hex32(info);
                    return stack_fail("server error info", StackErrorKind::reason, reason);
                }
                return {};
            }
            if (state_ == ConnectorState::finalization)
                return on_finalization_data(share.data->pdu_type2, share.body);
            return unexpected_pdu("data PDU of type " + std::to_string(share.data->pdu_type2),
                                  state_);
        default: return unexpected_pdu("share PDU", state_);
    }
}

StackResult<void> RdpConnector::on_demand_active(std::span<const std::uint8_t> body,
                                                 std::vector<std::uint8_t>& out) {
    trace_pdu("received demand active", body.size());
    auto demand = TRY(pdu::decode_demand_active(body));
    auto server = TRY(pdu::read_server_capabilities(demand.capabilities));

    pdu::ClientCapabilityOptions options;
    options.desktop_width = settings_.desktop_size.width;
    options.desktop_height = settings_.desktop_size.height;
    options.color_depth = bitmap_.color_depth;
    options.keyboard_layout = settings_.keyboard_layout;
    options.keyboard_type = static_cast<std::uint32_t>(settings_.keyboard_type);
    options.keyboard_subtype = settings_.keyboard_subtype;
    options.keyboard_function_keys = settings_.keyboard_functional_keys_count;
    options.lossy_bitmap_compression = bitmap_.lossy_compression;
    if (bitmap_.remotefx) options.remotefx_codec_id = REMOTEFX_CODEC_ID;
    // Room for a whole desktop at 4 bytes a pixel, and the framing around it.
    options.multifragment_max_request_size =
        std::uint32_t(settings_.desktop_size.width) * settings_.desktop_size.height * 4 + 0x10000;
    options.server_pointer = settings_.enable_server_pointer;
    options.os_major_type = settings_.platform;

    pdu::ConfirmActive confirm;
    confirm.share_id = demand.share_id;
    const std::string source = "MSTSC";
    confirm.source_descriptor.assign(source.begin(), source.end());
    confirm.source_descriptor.push_back(0);
    confirm.capabilities = pdu::client_capabilities(options);

    result_.io_channel_id = io_channel_id_;
    result_.user_channel_id = user_channel_id_;
    result_.share_id = demand.share_id;
    result_.desktop_width = server.desktop_width.value_or(settings_.desktop_size.width);
    result_.desktop_height = server.desktop_height.value_or(settings_.desktop_size.height);
    result_.fastpath_input = (server.input_flags & (pdu::INPUT_FLAG_FASTPATH_INPUT |
                                                    pdu::INPUT_FLAG_FASTPATH_INPUT2)) != 0;
    result_.horizontal_wheel = (server.input_flags & pdu::TS_INPUT_FLAG_MOUSE_HWHEEL) != 0;
    result_.large_pointer = server.large_pointer_flags != 0;
    result_.remotefx_codec_id = options.remotefx_codec_id.value_or(0);
    result_.max_multifragment_size = options.multifragment_max_request_size;
    result_.selected_protocol = selected_protocol_;

    const pdu::ShareContext ctx{user_channel_id_, io_channel_id_, demand.share_id};
    auto append = [&](std::vector<std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); };
    append(pdu::encode_client_share_control(ctx, pdu::ShareControlPduType::confirm_active,
                                            pdu::encode_confirm_active(confirm)));
    append(pdu::encode_client_share_data(
        ctx, pdu::pdu_type2::SYNCHRONIZE,
        pdu::encode_synchronize({pdu::SYNCMSGTYPE_SYNC, pdu::SERVER_CHANNEL_ID})));
    append(pdu::encode_client_share_data(ctx, pdu::pdu_type2::CONTROL,
                                         pdu::encode_control({pdu::CTRLACTION_COOPERATE, 0, 0})));
    append(pdu::encode_client_share_data(
        ctx, pdu::pdu_type2::CONTROL,
        pdu::encode_control({pdu::CTRLACTION_REQUEST_CONTROL, 0, 0})));
    append(pdu::encode_client_share_data(ctx, pdu::pdu_type2::FONTLIST, pdu::encode_font_list({})));
    trace_pdu("send confirm active and finalization", out.size());
    finalization_seen_ = 0;
    enter(ConnectorState::finalization);
    return {};
}

StackResult<void> RdpConnector::on_finalization_data(std::uint8_t type2,
                                                     std::span<const std::uint8_t> body) {
    namespace t2 = pdu::pdu_type2;
    switch (type2) {
        case t2::SYNCHRONIZE: {
            TRY(pdu::decode_synchronize(body));
            trace_pdu("received synchronize", body.size());
            finalization_seen_ |= SEEN_SYNCHRONIZE;
            return {};
        }
        case t2::CONTROL: {
            auto c = TRY(pdu::decode_control(body));
            if (c.action == pdu::CTRLACTION_COOPERATE) {
                trace_pdu("received control cooperate", body.size());
                finalization_seen_ |= SEEN_COOPERATE;
            } else if (c.action == pdu::CTRLACTION_GRANTED_CONTROL) {
                trace_pdu("received control granted", body.size());
                finalization_seen_ |= SEEN_GRANTED;
            } else {
                return unexpected_pdu("control action " + std::to_string(c.action), state_);
            }
            return {};
        }
        case t2::FONTMAP: {
            TRY(pdu::decode_font_map(body));
            trace_pdu("received font map", body.size());
            if (finalization_seen_ != (SEEN_SYNCHRONIZE | SEEN_COOPERATE | SEEN_GRANTED)) {
                logging::event(logging::Level::debug, TARGET,
                               "font map before the other finalization PDUs",
                               {{"seen", finalization_seen_}});
            }
            enter(ConnectorState::connected);
            return {};
        }
        case t2::UPDATE:
        case t2::POINTER:
        case t2::PLAY_SOUND:
        case t2::SHUTDOWN_DENIED:
        case t2::SAVE_SESSION_INFO:
        case t2::SET_KEYBOARD_INDICATORS:
        case t2::SET_KEYBOARD_IME_STATUS:
        case t2::BITMAPCACHE_ERROR:
        case t2::OFFSCRCACHE_ERROR:
        case t2::DRAWNINEGRID_ERROR:
        case t2::DRAWGDIPLUS_ERROR:
        case t2::ARC_STATUS:
        case t2::STATUS_INFO:
        case t2::MONITOR_LAYOUT:
            logging::event(logging::Level::trace, TARGET, "skip data PDU during finalization",
                           {{"type", type2}});
            return {};
        default: return unexpected_pdu("data PDU of type " + std::to_string(type2), state_);
    }
}

}  // namespace rdp

/*
 * Answers 64-byte reports as a small device would, keeping its state in the device_model passed to
 * each call. model_receive sorts a report into one of two paths. Bootloader frames are unstuffed
 * byte by byte, possibly over several reports, then checked and run as commands on the flash
 * image. Application reports carry fixed 11-byte messages and are answered within the same call.
 * Nothing here sleeps or changes mode by itself: an answer carries its delay as data, and a
 * restart is left in restart_into for the caller to take and apply with model_set_mode.
 */
#include "device_model.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr std::uint8_t SOH = 0x01;
constexpr std::uint8_t EOT = 0x04;
constexpr std::uint8_t DLE = 0x10;
constexpr std::uint8_t app_lead = 0x61;
constexpr std::uint8_t app_mark = 0xD4;
constexpr std::size_t message_size = 11;

// Needs at least four bytes. Each byte is widened to 32 bits before its shift, so a high top byte
// can't overflow a signed int: 00 00 00 9D gives 0x9D000000.
std::uint32_t get_le32(std::span<const std::uint8_t> bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

// Joins both texts without their terminators; the rest of the report stays zero, which ends the
// text for the reader. Text beyond 64 bytes is cut.
sim_answer text_answer(const char* head, const char* text) {
    sim_answer answer;
    std::size_t at = 0;
    for (const char* part : {head, text}) {
        for (std::size_t i = 0; part[i] != '\0' && at < answer.bytes.size(); ++i) {
            answer.bytes[at++] = static_cast<std::uint8_t>(part[i]);
        }
    }
    return answer;
}

// "Red": the bootloader's version, or the application's in main mode.
sim_answer version_answer(const device_model& model) {
    return text_answer(
        "Red", model.mode == sim_mode::bootloader ? sim_boot_version : model.app_version.c_str());
}

// Applies the Intel HEX records of one program frame (the bytes after the command code).
void apply_hex_records(device_model& model, std::span<const std::uint8_t> records) {
    std::size_t at = 0;
    while (at < records.size()) {
        // A record is a length byte, two offset bytes, a type, the data and a checksum, hence 5 +
        // length bytes. For example 02 00 00 04 9D 00 5D has length 2, type 04 and data 9D 00, and
        // sets linear_base to 0x9D000000.
        const std::size_t length = records[at];
        if (at + 5 + length > records.size()) {
            ++model.bad_records;  // a record cut short: nothing after it can be trusted
            return;
        }
        const auto record = records.subspan(at, 5 + length);
        // Moves on before the checksum is looked at, so a record with a bad sum is skipped and the
        // next one still gets its turn.
        at += record.size();
        std::uint8_t sum = 0;
        for (const std::uint8_t byte : record)
            sum = static_cast<std::uint8_t>(sum + byte);
        // The checksum byte is part of the sum, so an intact record adds up to 0 modulo 256.
        if (sum != 0) {
            ++model.bad_records;
            continue;
        }
        const std::uint32_t offset = std::uint32_t{record[1]} << 8 | record[2];
        const auto data = record.subspan(4, length);
        switch (record[3]) {
            case 0x00: {
                // Addresses are physical: bit 31 set maps 0x1D00xxxx and 0x9D00xxxx alike.
                const std::uint32_t address =
                    (offset + model.segment_base + model.linear_base) | 0x80000000u;
                for (std::size_t i = 0; i < data.size(); ++i) {
                    // The subtraction is unsigned: an address below the flash base wraps to a huge
                    // index and fails the same test as one past the end. The test is made for each
                    // byte, so a record that straddles the edge is stored in part.
                    const std::uint32_t index =
                        address + static_cast<std::uint32_t>(i) - sim_flash_base;
                    if (index < sim_flash_size) model.flash[index] = data[i];
                }
                break;
            }
            case 0x02:
                if (length >= 2) {
                    // The two kinds of base replace each other, so setting one clears the other. A
                    // segment value counts 16-byte units: 0x1000 gives 0x10000.
                    model.segment_base = (std::uint32_t{data[0]} << 8 | data[1]) * 16;
                    model.linear_base = 0;
                }
                break;
            case 0x04:
                if (length >= 2) {
                    model.linear_base = (std::uint32_t{data[0]} << 8 | data[1]) << 16;
                    model.segment_base = 0;
                }
                break;
            default:
                break;  // end of file, start addresses: nothing to place
        }
    }
}

std::vector<sim_answer> run_frame(device_model& model, std::span<const std::uint8_t> frame) {
    // The shortest frame is a command byte and two CRC bytes. This check also guarantees that
    // payload[0] exists below.
    if (frame.size() < 3) {
        ++model.bad_frames;
        return {};
    }
    const auto payload = frame.first(frame.size() - 2);
    const std::uint16_t sent =
        static_cast<std::uint16_t>(frame[frame.size() - 2] | frame[frame.size() - 1] << 8);
    if (sim_crc16(payload) != sent) {
        ++model.bad_frames;  // a real bootloader drops a damaged frame without a word
        return {};
    }
    const bool boot = model.mode == sim_mode::bootloader;
    switch (payload[0]) {
        case 0x01:
            return {version_answer(model)};
        case 0x08:
            // The bootloader restarts after its answer: into the application when it holds a
            // valid one, else into itself. The main firmware answers and goes on.
            if (boot && model.reboot_delay.count() >= 0) {
                // Only notes the restart; the mode stays as it is, so the answer below still
                // belongs to the running bootloader. A negative reboot_delay skips this and leaves
                // just the answer.
                model.restart_into = model.app_valid ? sim_mode::main : sim_mode::bootloader;
                ++model.restarts;
            }
            return {text_answer("Rb", sim_reboot_text)};
        case 0x07: {
            // Echoes the eight argument bytes at answer bytes 2..9, so the wire can be checked.
            std::array<std::uint8_t, 8> argument{};
            // Missing argument bytes stay zero and those beyond the eighth are ignored.
            std::copy_n(payload.begin() + 1, std::min<std::size_t>(8, payload.size() - 1),
                        argument.begin());
            model.wrd_arguments.push_back(argument);
            sim_answer answer = text_answer("Wr", "");
            std::copy(argument.begin(), argument.end(), answer.bytes.begin() + 2);
            return {answer};
        }
        default:
            break;
    }
    // Flash commands exist only in the bootloader; the main firmware ignores them.
    if (!boot) return {};
    switch (payload[0]) {
        case 0x02:
            std::fill(model.flash.begin(), model.flash.end(), 0xFF);
            // With both bases at zero, data records fall outside the flash window and are dropped
            // until an address record sets a base again.
            model.segment_base = 0;
            model.linear_base = 0;
            ++model.erase_count;
            return {};
        case 0x03:
            ++model.program_frames;
            apply_hex_records(model, payload.subspan(1));
            return {};
        case 0x04: {
            // Command byte, 4-byte start, 4-byte length and 2-byte CRC make 11 bytes, all values
            // low byte first. A shorter request is neither recorded nor answered.
            if (payload.size() < 11) return {};
            sim_crc_request request;
            request.start = get_le32(payload.subspan(1, 4));
            request.length = get_le32(payload.subspan(5, 4));
            // Kept for the record only: the two CRCs aren't compared here, and the reply carries
            // the device's own.
            request.host_crc = static_cast<std::uint16_t>(payload[9] | payload[10] << 8);
            request.device_crc = model_flash_crc(model, request.start, request.length);
            model.crc_requests.push_back(request);
            const std::array<std::uint8_t, 3> reply{
                0x04, static_cast<std::uint8_t>(request.device_crc & 0xFF),
                static_cast<std::uint8_t>(request.device_crc >> 8)};
            // Five bytes go into the frame body, so even with each one escaped it takes 12 bytes
            // with SOH and EOT and fits the report.
            const auto encoded = sim_encode_frame(reply);
            sim_answer answer;
            std::copy(encoded.begin(), encoded.end(), answer.bytes.begin());
            answer.delay = model.crc_reply_delay;
            return {answer};
        }
        default:
            return {};
    }
}

// Collects a bootloader frame across reports; gives the answers once its EOT has come.
std::vector<sim_answer> take_frame_bytes(device_model& model, std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t byte : bytes) {
        // Tested first, so that an escaped 0x04 or 0x10 is stored as data and doesn't end the
        // frame or start another escape. The flag lives in the model because a DLE may be the last
        // byte of one report and its partner the first of the next.
        if (model.frame_escape) {
            model.frame_bytes.push_back(byte);
            model.frame_escape = false;
        } else if (byte == DLE) {
            model.frame_escape = true;
        } else if (byte == EOT) {
            model.frame_open = false;
            std::vector<std::uint8_t> frame;
            // Swapping with an empty vector leaves the collector clear for the next frame.
            frame.swap(model.frame_bytes);
            return run_frame(model, frame);  // the zero padding after EOT is not part of it
        } else {
            model.frame_bytes.push_back(byte);
        }
    }
    return {};
}

// The CRC covers bytes 4 to 7 and is sent high byte first, the opposite of the bootloader frames.
// Bytes 1 to 3, the command, lie outside it.
bool message_valid(std::span<const std::uint8_t> message) {
    const std::uint16_t crc = sim_crc16(message.subspan(4, 4));
    return message[0] == SOH && message[10] == EOT && message[8] == (crc >> 8) &&
           message[9] == (crc & 0xFF);
}

std::vector<sim_answer> take_app_report(device_model& model,
                                        std::span<const std::uint8_t, 64> report) {
    const std::uint8_t kind = report[1];
    const std::uint8_t tail = report[62];
    const auto message = std::span<const std::uint8_t>(report).subspan(2, message_size);

    if (kind == 0x05 && tail == 0x33) {
        // The four messages start at report bytes 2, 13, 24 and 35. All are checked before one is
        // stored, so a block that is sent again after "ER" doesn't leave a partial copy in
        // downloaded.
        bool valid = true;
        for (std::size_t m = 0; m < 4; ++m) {
            valid = valid && message_valid(report.subspan(2 + m * message_size, message_size));
        }
        if (!valid) {
            ++model.bad_messages;
            return {text_answer("ER", "")};  // the program sends the block again
        }
        for (std::size_t m = 0; m < 4; ++m) {
            // Bytes 1 to 7 of each message are data here, which makes 28 bytes a block.
            const auto record = report.subspan(2 + m * message_size + 1, 7);
            model.downloaded.insert(model.downloaded.end(), record.begin(), record.end());
        }
        return {text_answer("OK", "")};
    }

    // Taken before the check so that the NAK can name the command too.
    char command[4] = {static_cast<char>(message[1]), static_cast<char>(message[2]),
                       static_cast<char>(message[3]), '\0'};
    if (!message_valid(message)) {
        ++model.bad_messages;
        return {text_answer("NAK ", command)};
    }
    if (tail == 0x31 && message[1] == 0x3D) {
        const auto selector = static_cast<std::uint16_t>(message[2] << 8 | message[3]);
        model.upload_selectors.push_back(selector);
        const auto record = model_upload_record(selector);
        sim_answer answer;
        std::copy(record.begin(), record.end(), answer.bytes.begin());
        return {answer};
    }
    if (tail == app_mark && message[1] == 0x63 && message[2] == 0x20 && message[3] == 0x01) {
        model.rco_values.push_back(message[4]);
        return {};  // "RCo" is never answered
    }
    if (tail == app_mark && message[1] == 0x63 && message[2] == 0x20 && message[3] == 0x02) {
        return {version_answer(model)};
    }
    // Any other command: acknowledged by name, as zero-terminated text.
    if (command[0] == '\0') command[0] = ' ';
    for (char& c : command) {
        if (c != '\0' && (c < 0x20 || c > 0x7E)) c = '?';
    }
    return {text_answer("ACK ", command)};
}

}  // namespace

// Starts from 0, so empty input gives 0. For the single byte 0x01 the register begins at 0x0100,
// reaches 0x8000 after seven shifts, and the eighth leaves 0x1021.
std::uint16_t sim_crc16(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0;
    for (const std::uint8_t byte : bytes) {
        crc ^= static_cast<std::uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

// The CRC is computed over the plain payload and then stuffed along with it. Payload 01 has CRC
// 0x1021, so the body is 01 21 10 and the frame 01 10 01 21 10 10 04.
std::vector<std::uint8_t> sim_encode_frame(std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> frame{SOH};
    const std::uint16_t crc = sim_crc16(payload);
    std::vector<std::uint8_t> body(payload.begin(), payload.end());
    body.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    body.push_back(static_cast<std::uint8_t>(crc >> 8));
    for (const std::uint8_t byte : body) {
        if (byte == SOH || byte == EOT || byte == DLE) frame.push_back(DLE);
        frame.push_back(byte);
    }
    frame.push_back(EOT);
    return frame;
}

// The two CRC bytes stay at the end of the result, unchecked. A DLE with nothing after it is
// dropped.
std::vector<std::uint8_t> sim_decode_frame(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == DLE) {
            if (++i < bytes.size()) out.push_back(bytes[i]);
        } else if (bytes[i] == EOT) {
            break;
        } else {
            out.push_back(bytes[i]);
        }
    }
    return out;
}

std::string model_product_string(const device_model& model) {
    if (!model.product_override.empty()) return model.product_override;
    return model.mode == sim_mode::bootloader ? "Brantix BL" : "Brantix Device";
}

void model_set_mode(device_model& model, sim_mode mode) {
    model.mode = mode;
    model.frame_open = false;
    model.frame_escape = false;
    model.frame_bytes.clear();
    model.restart_into.reset();
}

// Call this before model_set_mode, which clears a restart that is still due. A second call gives
// nothing.
std::optional<sim_mode> model_take_restart(device_model& model) {
    return std::exchange(model.restart_into, std::nullopt);
}

std::vector<sim_answer> model_receive(device_model& model,
                                      std::span<const std::uint8_t, 64> report) {
    // An open frame comes first: its later reports are raw frame bytes from byte 0, with no SOH,
    // and could otherwise pass for an application report.
    if (model.frame_open) return take_frame_bytes(model, report);
    if (report[0] == SOH) {
        model.frame_open = true;
        model.frame_escape = false;
        model.frame_bytes.clear();
        return take_frame_bytes(model, std::span<const std::uint8_t>(report).subspan(1));
    }
    if (report[0] == app_lead && report[63] == app_mark) return take_app_report(model, report);
    return {};  // not a report this device understands
}

// Sum and product keep their low 8 bits: selector 0x1234 gives 12 34 26 46 A8 ED CB.
std::array<std::uint8_t, 7> model_upload_record(std::uint16_t selector) {
    const auto high = static_cast<std::uint8_t>(selector >> 8);
    const auto low = static_cast<std::uint8_t>(selector & 0xFF);
    return {high,
            low,
            static_cast<std::uint8_t>(high ^ low),
            static_cast<std::uint8_t>(high + low),
            static_cast<std::uint8_t>(high * low),
            static_cast<std::uint8_t>(~high),
            static_cast<std::uint8_t>(~low)};
}

std::uint16_t model_flash_crc(const device_model& model, std::uint32_t start,
                              std::uint32_t length) {
    // The device reads only its own flash: the range is cut to the window at both ends.
    const std::uint64_t window_end = std::uint64_t{sim_flash_base} + sim_flash_size;
    // The sums are 64-bit so that start + length can't wrap. Start 0x9CFFFFF0 with length 0x20 is
    // cut to the 16 bytes from 0x9D000000; a range wholly outside the window gives the CRC of no
    // bytes, 0.
    const std::uint64_t first = std::max<std::uint64_t>(start, sim_flash_base);
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{start} + length, window_end);
    if (first >= end) return sim_crc16({});
    return sim_crc16(
        std::span<const std::uint8_t>(model.flash).subspan(first - sim_flash_base, end - first));
}

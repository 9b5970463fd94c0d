/*
 * Makes a single HTTP POST per send() call and reduces whatever comes of it to an attempt_outcome:
 * a result, a text for a person and a pause. The constructor sets the timeouts and the certificate
 * check on one client, which later send() calls share. send() signs the body, then sorts the
 * answer by its status; when no answer came, the outcome is a retry with the error put into words.
 * Nothing here waits between attempts or repeats one: that is left to the caller, which may also
 * call stop() on the same client from another thread.
 */
#include "webhook_sender.h"

#include <openssl/x509.h>

#include <optional>

#include "webhook_signature.h"

namespace {
constexpr int request_timeout_status = 408;
constexpr int too_many_requests_status = 429;

// Retry-After as a count of seconds; its date form is taken as none (the schedule's pause).
std::chrono::milliseconds asked_pause(const httplib::Response& response) {
    const std::string value = response.get_header_value("Retry-After");
    // A missing header reads as empty. Nine digits at most keep std::stol in range even where long
    // has 32 bits: 999999999 still fits. The digit check also turns away signs, so the pause is
    // never negative.
    if (value.empty() || value.size() > 9 ||
        value.find_first_not_of("0123456789") != std::string::npos)
        return {};
    return std::chrono::seconds(std::stol(value));
}
// What went wrong before any answer, in a person's words.
std::string error_text(httplib::Error error) {
    switch (error) {
        case httplib::Error::Connection:
            return "no connection";
        case httplib::Error::ConnectionTimeout:
            return "no connection within the time allowed";
        case httplib::Error::Read:
            return "no answer, or reading it failed";
        case httplib::Error::Write:
            return "sending the request failed";
        case httplib::Error::SSLConnection:
            return "the TLS handshake failed";
        case httplib::Error::SSLLoadingCerts:
            return "the CA file could not be loaded";
        case httplib::Error::SSLServerVerification:
            return "the receiver's certificate is not trusted";
        case httplib::Error::Canceled:
            return "the request was cut short";
        default:
            return "the request failed (" + httplib::to_string(error) + ")";
    }
}
attempt_outcome outcome_of(const httplib::Response& response) {
    return attempt_outcome{result_of_status(response.status),
                           "the receiver answered " + std::to_string(response.status),
                           asked_pause(response)};
}
}  // namespace

attempt_result result_of_status(int status) {
    if (status >= 200 && status < 300) return attempt_result::delivered;
    // Must come before the 4xx test below, which would otherwise call 408 and 429 refused and so
    // end the delivery.
    if (status == request_timeout_status || status == too_many_requests_status)
        return attempt_result::retry;
    if (status >= 400 && status < 500) return attempt_result::refused;
    // What is left, such as 302 or 503, may change later, so the delivery is kept.
    return attempt_result::retry;
}

webhook_sender::webhook_sender(const webhook_receiver& receiver, const std::string& secret,
                               const std::string& ca_file, const webhook_timeouts& timeouts)
    : receiver_(receiver), secret_(secret), client_(receiver.origin) {
    client_.set_connection_timeout(timeouts.connection);
    client_.set_read_timeout(timeouts.read);
    client_.set_write_timeout(timeouts.read);
    if (receiver.https) {
        client_.enable_server_certificate_verification(true);
        if (!ca_file.empty()) client_.set_ca_cert_path(ca_file);
    }
}

attempt_outcome webhook_sender::send(const webhook_delivery& delivery) {
    httplib::Request request;
    request.method = "POST";
    request.path = receiver_.path;
    request.headers = {{std::string(signature_header), webhook_signature(secret_, delivery.body)},
                       {std::string(delivery_header), delivery.id},
                       {"User-Agent", "flashlink_station"},
                       {"Content-Type", "application/json"}};
    request.body = delivery.body;
    // The status and headers are the answer; its body is never read, so that a receiver that
    // answers with an endless or a trickling body neither fills the station's memory nor holds
    // its deliveries back.
    std::optional<attempt_outcome> heard;
    request.response_handler = [&heard](const httplib::Response& response) {
        heard = outcome_of(response);
        // Returning false makes httplib end the request as Canceled although an answer came, which
        // is why `heard` is looked at before the client's own result.
        return false;
    };
    const httplib::Result answer = client_.send(request);
    if (heard) return *heard;
    if (answer) return outcome_of(*answer);
    std::string text = error_text(answer.error());
    if (answer.error() == httplib::Error::SSLServerVerification) {
        // A chain that checks out yet fails names another host.
        const long check = client_.get_openssl_verify_result();
        text += ": " + (check != X509_V_OK ? std::string(X509_verify_cert_error_string(check))
                                           : std::string("it names another host"));
    }
    // Without an answer there is no Retry-After, so the asked pause is zero.
    return attempt_outcome{attempt_result::retry, text, {}};
}

void webhook_sender::stop() {
    client_.stop();
}

// Work orders: this firmware, this many units, this version must come up, each unit once. Kept
// in the record beside the runs (SQLite or PostgreSQL, the same schema), so that with a shared
// server every station sees the same orders, the same counts and the same guard.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit_writer.h"
#include "result.h"

// The states an order reports: open until its passed units reach the quantity (done), or until
// it is closed by hand.
inline constexpr std::string_view order_open = "open";
inline constexpr std::string_view order_done = "done";
inline constexpr std::string_view order_closed = "closed";

struct work_order {
    std::string id;  // 32 hex digits, made by the station that created it
    std::string number;
    std::string firmware;        // the firmware file's SHA-256
    std::int64_t quantity = 0;   // units to pass
    std::string expect_version;  // "" takes any version
    std::string data;            // the data file's SHA-256, "" for none
    bool readback = false;
    bool closed = false;
    std::string created_at;
    // Counted from the runs under the order, each unit (serial and product id) once.
    std::uint64_t passed = 0;      // units with a passed run
    std::uint64_t failed = 0;      // units whose latest run failed
    std::uint64_t first_pass = 0;  // units whose first run passed

    std::string state() const;
};

nlohmann::json order_json(const work_order& order);

// A change to an order is written with its audit entry in one transaction, through the writer
// that holds the station's chain (none: the station keeps no trail, the change is written alone).
struct order_audit {
    audit_writer* writer = nullptr;
    std::string station;
    audit_event event;
};
// A part of the change kept outside the record (the active order's file): made inside the
// transaction, before its commit, and taken back when the commit fails.
struct order_outside {
    std::function<bool(std::string& error)> make;
    std::function<void()> undo;
};
// How a change came out: refused_number for a number used already, unaudited when its entry
// could not be written (nothing is changed then), unreachable when the record's server could
// not be reached (nothing is changed either; it may be asked again), failed when the record
// refused the change.
enum class order_write { done, refused_number, unaudited, unreachable, failed };

class order_store {
public:
    virtual ~order_store() = default;
    // Stores a new order under the id it has (its created_at made here), with its entry.
    virtual order_write create(work_order& order, const order_audit& audit, std::string& error) = 0;
    // Every order, newest first, with its counts; the reason when the record can't be read (an
    // empty list would say there is none).
    virtual result<std::vector<work_order>> list() = 0;
    virtual std::optional<work_order> find(const std::string& id) = 0;
    // Closes the order, with `also` (the active order cleared) and the entry.
    virtual order_write close(const std::string& id, const order_audit& audit,
                              const order_outside& also, std::string& error) = 0;
    // Makes `change` (an order activated) with its entry, in the record's transaction.
    virtual order_write change(const order_audit& audit, const order_outside& change,
                               std::string& error) = 0;
    // Whether the unit already has a passed run under the order, on any station.
    virtual bool passed_before(const std::string& order, const std::string& serial,
                               int product_id) = 0;
};

// The order store of the record `url` names ("" for SQLite in `data_dir`/record.sqlite, else a
// "postgresql://..." URL). The record's schema must be there already (opening the record makes
// it); null with `error` when the database can't be opened.
std::unique_ptr<order_store> open_order_store(const std::string& url,
                                              const std::filesystem::path& data_dir,
                                              std::string& error);

#include "store/Database.h"

#include "store/PostgresDatabase.h"
#include "store/SqliteDatabase.h"

#include <cstdio>

namespace QuorvaneServer {

namespace {

bool startsWith(const std::string &text, const char *prefix)
{
    return text.rfind(prefix, 0) == 0;
}

bool isPostgres(const std::string &location)
{
    return startsWith(location, "postgresql://") || startsWith(location, "postgres://");
}

} // namespace

const char *Database::locationProblem(const std::string &location)
{
    if (startsWith(location, "sqlite:"))
        return location.size() > 7 ? nullptr : "sqlite: needs the path of the database file";
    if (isPostgres(location))
        return nullptr;
    return "a database is named sqlite:PATH or postgresql://...";
}

std::unique_ptr<Database> Database::open(const std::string &location,
                                         std::chrono::milliseconds timeout)
{
    if (const char *problem = locationProblem(location))
        throw DatabaseError(problem);
    if (isPostgres(location))
        return std::make_unique<PostgresDatabase>(location, timeout);
    return std::make_unique<SqliteDatabase>(location.substr(7));
}

std::string Database::describe(const std::string &location)
{
    if (!isPostgres(location))
        return location;
    // postgresql://user:password@host/...?password=... -> postgresql://user@host/...?password=*
    std::string text = location;
    const size_t start = text.find("://") + 3;
    const size_t at = text.find('@', start);
    const size_t colon = text.find(':', start);
    if (at != std::string::npos && colon != std::string::npos && colon < at)
        text.erase(colon, at - colon);
    for (size_t key = text.find("password=", start); key != std::string::npos;
         key = text.find("password=", key + 1)) {
        const size_t value = key + 9;
        const size_t end = text.find('&', value);
        text.replace(value, (end == std::string::npos ? text.size() : end) - value, "*");
    }
    return text;
}

void Database::refreshStatistics()
{
    if (kind() != Kind::PostgreSQL)
        return;
    try {
        execute("ANALYZE");
    } catch (const DatabaseError &failure) {
        std::fprintf(stderr, "quorvane-server: warning: no planner statistics yet: %s\n",
                     failure.what());
    }
}

} // namespace QuorvaneServer

#pragma once

// Sets an environment variable for a test's scope and puts back what was there.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace vnk::test {

class scoped_env {
public:
    scoped_env(std::string name, const std::string& value) : m_name(std::move(name)) {
        if (const char* old = std::getenv(m_name.c_str())) m_old = old;
        set(value);
    }
    ~scoped_env() {
        if (m_old)
            ::setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

    void set(const std::string& value) { ::setenv(m_name.c_str(), value.c_str(), 1); }

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

}  // namespace vnk::test

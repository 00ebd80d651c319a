// The text of the error a statement raises, for tests that compare messages exactly.
#pragma once

#include <exception>
#include <string>

// The message of the exception that statement raises, or "" when it raises none.
#define VORIN_ERROR_TEXT(statement)         \
    [&]() -> std::string {                  \
        try {                               \
            statement;                      \
        } catch (const std::exception& e) { \
            return e.what();                \
        }                                   \
        return "";                          \
    }()

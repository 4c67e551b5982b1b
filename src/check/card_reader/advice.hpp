#pragma once

#include <string>

// What to do, in the words of the platform's tools: one line each.
namespace tavro::check::card_reader {

// The PC/SC library could not be bound.
std::string LibraryFix();
// The smart-card service does not answer.
std::string ServiceFix();
// The service lists no reader.
std::string NoReaderFix();
// A reader whose state PC/SC cannot tell.
std::string ReaderFix();

}  // namespace tavro::check::card_reader

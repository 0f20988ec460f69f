#pragma once
// Answering an alert the way a person does: a tap on the button of one of its actions.

#include "platform/ui/Alert.h"
#include "platform/ui/Harness.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tessaline::test {

// Taps the alert's button for the action of that title; a test failure when it has none.
inline void chooseAlertAction(const std::shared_ptr<ui::AlertController>& alert, const std::string& title)
{
    for (size_t i = 0; i < alert->actions().size(); ++i) {
        if (alert->actions()[i].title == title) {
            auto button = alert->buttonForAction(i);
            ASSERT_TRUE(button) << title;
            ui::test::tap(*button);
            return;
        }
    }
    FAIL() << "no button " << title;
}

} // namespace tessaline::test

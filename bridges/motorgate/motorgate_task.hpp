#pragma once
// motorgate: up to two electric motor controllers of a boat or vehicle drive, instances 0 and 1,
// published as motor-drive services. Two makers' protocols are understood; an instance gets its
// service with the first identifying frame and from then on speaks only that protocol. A silent
// controller keeps its last values: there is no timeout.
#include "canhw/canhw_msg.hpp"
#include "types/nx_dbus.hpp"
#include "types/nx_item.hpp"

#include <cstdint>
#include <string>

enum MotorProtocol : int { MOTOR_UNKNOWN = 0, MOTOR_SEVCON = 1, MOTOR_PIKTRONIK = 2 };

inline constexpr int MOTOR_INSTANCES = 2;

// Makes an instance's service visible on the bus; the program ends when it cannot. Replaced by
// tests that run without a bus.
using MotorConnectFn = NxDbus* (*)(NxItem* root, const char* serviceName);

struct MotorInstance {
    uint8_t present = 0;
    int protocol = MOTOR_UNKNOWN;
    int32_t rpm = 0;
    int16_t motorTemperature = 0;
    float voltage = 0;
    float current = 0;
    int16_t controllerTemperature = 0;

    std::string serviceName;
    NxItem root{};
    NxItem* deviceInstance = nullptr;
    NxItem* rpmItem = nullptr;
    NxItem* motorTemperatureItem = nullptr;
    NxItem* power = nullptr;
    NxItem* voltageItem = nullptr;
    NxItem* currentItem = nullptr;
    NxItem* controllerTemperatureItem = nullptr;
    NxDbus* dbus = nullptr;
};

struct MotorState {
    MotorInstance instances[MOTOR_INSTANCES];
    uint16_t publishStamp = 0;
    MotorConnectFn connect = nullptr;
};

MotorState& motor();
// Back to the state at start (tests).
void motorReset();
// Decodes one frame for both instances.
void motorDecode(const J1939Msg* msg);
void motorRegister(int instance, int protocol);
void motorPublish(MotorInstance& m);
// Publishes every present instance once at least 1000 ms passed since the last publication.
void motorPublishDue();
NxDbus* motorConnectDbus(NxItem* root, const char* serviceName);

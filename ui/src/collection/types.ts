// Records that cross the bridge, and the interface's own device-list row.

/** A device's latest state, as the "tallo-device" event carries it. */
export interface TalloDevicePayload {
  id: string;
  name: string;
  incremental: number;
  todayCount: number;
  broadcastDateYyyymmdd: number | null;
  updatedAt: string;
  synced: boolean;
  initReady: boolean;
  rssi: number | null;
}

/** Payload of "device-name-updated" and "device-init-ready". */
export interface DeviceNamePayload {
  deviceId: string;
  name: string;
}

/** One stored sample, as `append_device_samples` takes it. */
export interface DeviceSampleRow {
  deviceId: string;
  incremental: number;
  todayCount: number;
  synced: boolean;
  speed: number;
  recordedAt: string;
}

/** One row of the stored device table (`get_device_table_rows`). */
export interface DeviceTableRow {
  id: string;
  name: string;
  incremental: number;
  todayCount: number;
  updatedAt: string | null;
  synced: boolean;
  speed: number;
}

/** One row of the demo device table (`demo_get_device_table_rows`). */
export interface DemoDeviceTableRow extends DeviceTableRow {
  rssi?: number | null;
}

/** What the device list shows for one device. */
export interface DeviceListRow {
  id: string;
  name: string;
  incremental: number;
  todayCount: number;
  broadcastDateYyyymmdd: number | null;
  speed: number;
  updatedAt: string | null;
  synced: boolean;
  initReady: boolean;
  rssi: number | null;
  collect: boolean;
  /** A device event arrived for it since collection was last started. */
  live: boolean;
}

"""Libraries shared by the backend's services: configuration, storage and domain logic."""

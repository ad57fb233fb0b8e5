"""The Python side of vornale: fixture session, module import and collection, execution, workers."""
